#!/usr/bin/env bash
# Sets up, builds the Release binary and starts the server from the repository root
# (so that "web" and "config.json" are found there). Options pass through:
#   scripts/run.sh -addr :8080 -config /etc/zolveran.json
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCONFIG_SERVER_TESTS=OFF >/dev/null
ninja -C "$root/build/release" config-server >/dev/null
cd "$root"
exec "$root/build/release/config-server" "$@"
