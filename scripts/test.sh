#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite.
#   scripts/test.sh              normal build in build/
#   scripts/test.sh --sanitize   AddressSanitizer + UBSan build in build-asan/
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/packages.sh install

# The test build states every option it needs, so a build folder configured
# otherwise (scripts/run.sh uses its own) never hides the tests.
build=build
flags=(-DCORVANTIS_TESTS=ON -DCORVANTIS_BENCH=ON -DCORVANTIS_WERROR=ON)
if [ "${1:-}" = --sanitize ]; then
  build=build-asan
  flags=(-DCORVANTIS_TESTS=ON -DCORVANTIS_BENCH=OFF -DCORVANTIS_WERROR=ON -DCORVANTIS_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug)
  # GTK and WebKit keep process-lifetime allocations; leaks are checked in the fuzz run instead.
  export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
fi

jobs=$(nproc)
cmake -S . -B "$build" "${flags[@]}" >/dev/null
cmake --build "$build" -j "$jobs"

run=(ctest --test-dir "$build" --output-on-failure --no-tests=error -j "$jobs" --timeout 600)
# Window tests need a display; give them a virtual one when there is none.
if [ -z "${DISPLAY:-}" ] && command -v xvfb-run >/dev/null; then
  run=(xvfb-run -a -s "-screen 0 1920x1200x24" "${run[@]}")
fi
"${run[@]}"
