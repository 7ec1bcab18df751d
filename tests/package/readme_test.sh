#!/usr/bin/env bash
# Every curl example of the README's Endpoints section, run against the built server on
# loopback: each answers what the README says (the range example 206), and the file
# after the save example is the one the README shows. The companion and pkill are fakes
# first on PATH.
source "$(dirname "$0")/common.sh"
need curl ss awk

readme=$SOURCE_DIR/README.md
section=$(sed -n '/^## Endpoints$/,/^## /p' "$readme")
examples=$(grep '^curl ' <<<"$section" || true)
[ "$(wc -l <<<"$examples")" -ge 7 ] || fail "fewer curl examples than expected: $examples"
# The block that follows "After that POST", between its fences.
saved=$(awk '/^After that POST/ {after = 1} after && /^```/ {n++; next} after && n == 1' <<<"$section")
[ -n "$saved" ] || fail "no saved file shown after the save example"

fakes=$SCRATCH/bin
mkdir -p "$fakes"
for program in zolveran pkill; do
  printf '#!/bin/sh\nexit 0\n' >"$fakes/$program"
  chmod +x "$fakes/$program"
done
printf '{}\n' >"$SCRATCH/config.json"
cd "$SCRATCH"
PATH=$fakes:$PATH start_server "$BUILD_DIR/config-server" -config "$SCRATCH/config.json" \
  -web-root "$SOURCE_DIR/web" -app "$fakes/zolveran"

# The status each example must get, by the path it names; 2xx for any other.
expected_status() {
  case $1 in
    *'/_ping?'*) echo '200|502|503' ;;  # whatever the pinged port does, a JSON report
    *' -r '* | *' -r'[0-9]*) echo 206 ;;
    *) echo '2[0-9][0-9]' ;;
  esac
}

count=0
while IFS= read -r example; do
  # A trailing "# 403" comment names the status; any other comment is dropped.
  command=$(sed -E 's/[[:space:]]+#.*$//' <<<"$example")
  expected=$(sed -nE 's/.*#[[:space:]]*([0-9]{3})([^0-9].*)?$/\1/p' <<<"$example")
  [ -n "$expected" ] || expected=$(expected_status "$command")
  line=${command//localhost:45524/127.0.0.1:$SERVER_PORT}
  body=$SCRATCH/body
  status=$(eval "$line -sS --max-time 10 -o \"$body\" -w '%{http_code}'") ||
    fail "$example: curl failed"
  grep -qxE "$expected" <<<"$status" ||
    fail "$example answered $status: $(head -c 300 "$body")"
  if [[ $example == *"-X POST --data"*/api/config* ]]; then
    [ "$(cat "$SCRATCH/config.json")" = "$saved" ] ||
      fail "after $example the file holds $(cat "$SCRATCH/config.json"), not $saved"
  fi
  count=$((count + 1))
done <<<"$examples"
echo "README examples: $count ok"
