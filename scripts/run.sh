#!/usr/bin/env bash
# Sets up, builds the Release binary and starts the server from the repository root
# (so that "web" and "config.json" are found there). Options pass through:
#   scripts/run.sh -addr :8080 -config /etc/zolveran.json
# Without an -addr option (in any spelling) the server listens on 127.0.0.1:45524 only:
# without -auth-file anyone who reaches it may change the configuration. Without a
# -history option it keeps the configuration's versions in a directory beside the
# configuration file, named after it with ".history" (config.json.history).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

args=("$@")
has_addr=0 has_history=0 config=config.json next_is_config=0
for arg in "$@"; do
  if [ "$next_is_config" -eq 1 ]; then config=$arg next_is_config=0; continue; fi
  case $arg in
    -addr | --addr | -addr=* | --addr=*) has_addr=1 ;;
    -history | --history | -history=* | --history=*) has_history=1 ;;
    -config | --config) next_is_config=1 ;;
    -config=* | --config=*) config=${arg#*=} ;;
  esac
done
# In front, so that a leftover argument, which ends the options, can't hide them.
[ "$has_history" -eq 1 ] || args=(-history "$config.history" "${args[@]}")
[ "$has_addr" -eq 1 ] || args=(-addr 127.0.0.1:45524 "${args[@]}")

"$root/scripts/setup.sh"
cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCONFIG_SERVER_TESTS=OFF >/dev/null
ninja -C "$root/build/release" config-server >/dev/null
cd "$root"
exec "$root/build/release/config-server" "${args[@]}"
