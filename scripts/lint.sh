#!/usr/bin/env bash
# Checks the code's form and finds bugs that compile cleanly:
#   scripts/lint.sh --format         every C++ file against .clang-format (instant)
#   scripts/lint.sh --tidy [BUILD]   clang-tidy with .clang-tidy on config/ and platform/
#   scripts/lint.sh [BUILD]          both
# BUILD is a configured build directory (default build/test), for its
# compile_commands.json. Tidy runs on every CPU and remembers the files that passed in
# BUILD/lint-cache, so that a second run checks only what changed (LINT_JOBS=N sets the
# number of parallel checks). Any finding fails.
# Fix formatting with: clang-format-14 -i FILE...
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

format=1
tidy=1
case "${1:-}" in
  --format) tidy=0; shift ;;
  --tidy) format=0; shift ;;
esac
build=$(realpath -m "${1:-build/test}")

if [ "$format" -eq 1 ]; then
  mapfile -t sources < <(find config platform tests bench fuzz -type f \
                           \( -name '*.cpp' -o -name '*.hpp' \) | sort)
  echo "== format: ${#sources[@]} files" >&2
  if ! clang-format-14 --dry-run -Werror "${sources[@]}"; then
    echo "lint: files above differ from .clang-format; run clang-format-14 -i on them" >&2
    exit 1
  fi
fi

[ "$tidy" -eq 1 ] || exit 0

if [ ! -f "$build/compile_commands.json" ]; then
  echo "lint: no $build/compile_commands.json; configure a build there first" >&2
  exit 1
fi

# Each translation unit of config/ and platform/ once, with its compile command.
mapfile -t units < <(python3 - "$build/compile_commands.json" "$root" <<'EOF'
import json, sys
entries, root = json.load(open(sys.argv[1])), sys.argv[2]
files = {e["file"] for e in entries
         if e["file"].startswith((root + "/config/", root + "/platform/"))}
print("\n".join(sorted(files)))
EOF
)

# A unit's result stays valid while it, every header of ours, the checks, the flags and
# clang-tidy stay the same; a changed header rechecks everything, which is rare.
cache="$build/lint-cache"
mkdir -p "$cache"
common=$( {
  clang-tidy-14 --version
  cat .clang-tidy
  find config platform -name '*.hpp' -print0 | sort -z | xargs -0 sha256sum
  sha256sum "$build/compile_commands.json"
} | sha256sum | cut -c1-64)

todo=()
for unit in "${units[@]}"; do
  key=$( { echo "$common"; sha256sum "$unit"; } | sha256sum | cut -c1-64)
  [ -e "$cache/$key" ] || todo+=("$unit"$'\t'"$key")
done
echo "== tidy: ${#todo[@]} of ${#units[@]} files to check" >&2
[ ${#todo[@]} -eq 0 ] && exit 0

# Only our own headers report findings; the anchored root keeps Boost's
# boost/config/ and the like out.
export LINT_BUILD=$build LINT_CACHE=$cache LINT_FILTER="^$root/(config|platform)/"
check_unit() {
  local unit=${1%%$'\t'*} key=${1#*$'\t'} output
  if output=$(clang-tidy-14 -p "$LINT_BUILD" --quiet --header-filter="$LINT_FILTER" \
                "$unit" 2>&1); then
    touch "$LINT_CACHE/$key"
  else
    printf '%s\n' "$output" | grep -v -E '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$' >&2
    return 1
  fi
}
export -f check_unit
if ! printf '%s\0' "${todo[@]}" | xargs -0 -n 1 -P "${LINT_JOBS:-$(nproc)}" bash -c 'check_unit "$1"' _; then
  echo "lint: clang-tidy found the problems above" >&2
  exit 1
fi
echo "== tidy: passed in ${SECONDS} s" >&2
