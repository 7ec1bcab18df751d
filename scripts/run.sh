#!/usr/bin/env bash
# Sets up, builds the Release binary and starts the server from the repository root
# (so that "web" and "config.json" are found there). Options pass through:
#   scripts/run.sh -addr :8080 -config /etc/zolveran.json
# Without an -addr option (in any spelling) the server listens on 127.0.0.1:45524 only:
# without -auth-file anyone who reaches it may change the configuration.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

args=("$@")
has_addr=0
for arg in "$@"; do
  case $arg in
    -addr | --addr | -addr=* | --addr=*) has_addr=1 ;;
  esac
done
# In front, so that a leftover argument, which ends the options, can't hide it.
[ "$has_addr" -eq 1 ] || args=(-addr 127.0.0.1:45524 "${args[@]}")

"$root/scripts/setup.sh"
cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCONFIG_SERVER_TESTS=OFF >/dev/null
ninja -C "$root/build/release" config-server >/dev/null
cd "$root"
exec "$root/build/release/config-server" "${args[@]}"
