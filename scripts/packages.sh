#!/usr/bin/env bash
# The one list of Debian packages the project needs; README and .ci/run both use it.
# Usage: scripts/packages.sh          print the list
#        scripts/packages.sh install  install whatever is missing (root or sudo)
set -euo pipefail

packages=(
  # build and test tools
  cmake g++ clang libclang-rt-14-dev pkg-config libgtest-dev libgmock-dev libbenchmark-dev xxd
  # libraries
  libcurl4-openssl-dev libboost1.81-dev nlohmann-json3-dev libssl-dev libbrotli-dev libidn2-dev libsodium-dev zlib1g-dev libnghttp2-dev
  libgrpc++-dev libabsl-dev libprotobuf-dev libprotoc-dev protobuf-compiler protobuf-compiler-grpc grpc-proto
  libgtk-3-dev libwebkit2gtk-4.1-dev
  # the tests' raw HTTP/2 peer reads HPACK with it
  libnghttp2-dev
  # the window tests' drag source moves the pointer with it
  libxtst-dev
  # tools the build and the tests call
  brotli openssl ca-certificates xvfb xauth
  # the Node gRPC peer of the tests (npm below)
  nodejs
  # the browser that the agent's test drives
  chromium
)

if [ "${1:-}" != install ]; then
  printf '%s\n' "${packages[@]}"
  exit 0
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# A nodejs build that carries its own npm conflicts with Debian's npm package.
command -v npm >/dev/null || missing+=(npm)
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
