#!/usr/bin/env bash
# Runs the front end's browser tests against a config-server binary:
#   tests/browser/run.sh [path/to/config-server]
# The binary comes from the argument, else CONFIG_SERVER_BINARY, else build/test/config-server.
# Installs Debian's chromium (and node, npm and a font for Chinese text) when missing, and
# the npm packages when node_modules is missing or does not match package-lock.json.
# CHROMIUM may name another Chromium; BROWSER_TEST_OUTPUT the folder for screenshots
# (default tests/browser/output).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
binary=${1:-${CONFIG_SERVER_BINARY:-$root/build/test/config-server}}
case $binary in /*) ;; *) binary=$PWD/$binary ;; esac

missing=()
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)
if [ -z "${CHROMIUM:-}" ] && ! command -v chromium >/dev/null 2>&1 && [ ! -x /usr/bin/chromium ]; then
  missing+=(chromium)
fi
# The ping messages are Chinese; without a font for them screenshots show boxes.
if ! { command -v fc-list >/dev/null 2>&1 && fc-list :lang=zh | grep -q .; }; then
  missing+=(fonts-wqy-microhei)
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "browser tests: installing ${missing[*]}" >&2
  sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" apt-get install -y -qq "${missing[@]}"
fi
# Debian's chromium lives in /usr/bin, which a trimmed PATH may lack.
command -v chromium >/dev/null 2>&1 || PATH=$PATH:/usr/bin

# npm ci starts from scratch, so run it only when the installed tree is not the locked one.
stamp=$here/node_modules/.installed-package-lock.json
if ! cmp -s "$here/package-lock.json" "$stamp"; then
  (cd "$here" && npm ci --no-audit --no-fund)
  cp "$here/package-lock.json" "$stamp"
fi

if [ ! -x "$binary" ]; then
  echo "browser tests: no server binary at $binary (build it, or pass its path)" >&2
  exit 1
fi
export CONFIG_SERVER_BINARY=$binary
export BROWSER_TEST_OUTPUT=${BROWSER_TEST_OUTPUT:-$here/output}
cd "$here"
echo "browser tests: $binary; screenshots in $BROWSER_TEST_OUTPUT" >&2
# One file at a time: each starts its own browser, and the machine may have two cores.
exec node --test --test-concurrency=1 --test-timeout=300000 ./*.test.mjs
