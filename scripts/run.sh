#!/usr/bin/env bash
# Sets up, builds and starts Corvantis (arguments are passed to the program).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/packages.sh install
cmake -S . -B build -DCORVANTIS_TESTS=OFF -DCORVANTIS_BENCH=OFF >/dev/null
cmake --build build -j "$(nproc)" --target corvantis
exec build/src/app/corvantis "$@"
