#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for SECONDS (default 20),
# starting from the committed seeds in fuzz/corpus/<target>/. Fails when any target
# finds a crash, a sanitizer report or a broken property; the input that did it is
# kept under the build directory's artifacts/ folder.
#   fuzz/run.sh          the short run of the test command
#   fuzz/run.sh 600      a longer run, ten minutes per target
# FUZZ_BUILD_DIR chooses the build directory (default build/fuzz).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-20}
build=${FUZZ_BUILD_DIR:-$root/build/fuzz}
jobs=$(nproc)
[ "$jobs" -gt 4 ] && jobs=4
targets=(json_reader_fuzz json_writer_fuzz flags_fuzz query_fuzz path_fuzz file_headers_fuzz
         connection_fuzz sign_in_fuzz procfs_fuzz origin_fuzz)

echo "== fuzz build" >&2
cmake -S "$root/fuzz" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 >/dev/null
ninja -C "$build" -j "$jobs" "${targets[@]}"

# New inputs go to a scratch corpus, so that the committed seeds stay small.
mkdir -p "$build/artifacts"
failed=()
for target in "${targets[@]}"; do
  echo "== fuzz $target for ${seconds}s" >&2
  scratch="$build/corpus/$target"
  mkdir -p "$scratch"
  if ! ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
      "$build/$target" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 \
      -max_len=16384 -print_final_stats=1 -artifact_prefix="$build/artifacts/$target-" \
      "$scratch" "$root/fuzz/corpus/$target" > "$build/$target.log" 2>&1; then
    tail -n 60 "$build/$target.log" >&2
    failed+=("$target")
  else
    grep -E '^stat::number_of_executed_units|^#[0-9]+ *DONE' "$build/$target.log" >&2 || true
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: failures in ${failed[*]} (inputs in $build/artifacts)" >&2
  exit 1
fi
echo "fuzz: ${#targets[@]} targets, ${seconds}s each, nothing found" >&2
