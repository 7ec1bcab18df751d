#!/usr/bin/env bash
# Builds the Debian package: sets up, builds Release with the /usr prefix, runs cpack
# and lintian. The .deb lands in build/package/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
dir="$root/build/package"
jobs=$(nproc)
[ "$jobs" -gt 3 ] && jobs=3
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
      -DCONFIG_SERVER_TESTS=OFF >/dev/null
ninja -C "$dir" -j "$jobs"
(cd "$dir" && cpack >/dev/null)
deb=$(ls -t "$dir"/config-server_*.deb | head -n1)
lintian --fail-on error,warning "$deb"
dpkg-deb -I "$deb"
echo "package: $deb" >&2
