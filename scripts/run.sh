#!/usr/bin/env bash
# Sets up, builds and starts Corvantis (arguments are passed to the program).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/packages.sh install
# A folder of its own: the test build (build/) keeps its options.
cmake -S . -B build-run -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANTIS_TESTS=OFF -DCORVANTIS_BENCH=OFF >/dev/null
cmake --build build-run -j "$(nproc)" --target corvantis
exec build-run/src/app/corvantis "$@"
