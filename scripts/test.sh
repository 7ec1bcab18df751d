#!/usr/bin/env bash
# Sets up, checks the formatting, builds and runs every test twice: a normal optimised
# build (then clang-tidy on its compile commands, and the browser tests of the front end
# against it), and a build with AddressSanitizer and UndefinedBehaviorSanitizer (with the
# soak test); then every fuzz target for 20 s.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/lint.sh" --format
jobs=$(nproc)
[ "$jobs" -gt 4 ] && jobs=4

run_suite() {
  local name=$1; shift
  local dir="$root/build/$name"
  echo "== $name build" >&2
  cmake -S "$root" -B "$dir" -G Ninja "$@" >/dev/null
  ninja -C "$dir" -j "$jobs"
  echo "== $name tests" >&2
  (cd "$dir" && ctest --output-on-failure -j 2 --timeout 600)
  # ctest shows nothing of a skipped test: its reason is in the log.
  grep -h '^SKIP: ' "$dir/Testing/Temporary/LastTest.log" >&2 || true
}

run_suite test -DCMAKE_BUILD_TYPE=RelWithDebInfo
"$root/scripts/lint.sh" --tidy "$root/build/test"
echo "== browser tests" >&2
"$root/tests/browser/run.sh" "$root/build/test/config-server"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
CONFIG_SERVER_SOAK_SECONDS=60 \
  run_suite sanitize -DCMAKE_BUILD_TYPE=Debug -DCONFIG_SERVER_SANITIZE=ON
"$root/fuzz/run.sh" 20
echo "all tests passed" >&2
