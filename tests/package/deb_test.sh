#!/usr/bin/env bash
# The Debian package as CPack makes it from this build: lintian finds no error or
# warning, dpkg-deb shows the expected files and control fields, Depends names the
# package of every library the binary loads, and the unpacked binary serves the
# unpacked front end.
source "$(dirname "$0")/common.sh"
need cpack dpkg-deb dpkg-query lintian curl ss readelf ldconfig

version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$BUILD_DIR/CPackConfig.cmake")
[ -n "$version" ] || fail "no version in CPackConfig.cmake"
arch=$(dpkg --print-architecture)
(cd "$SCRATCH" && cpack --config "$BUILD_DIR/CPackConfig.cmake" -B "$SCRATCH/out" >/dev/null) ||
  fail "cpack failed"
deb=$SCRATCH/out/config-server_${version}_${arch}.deb
[ -f "$deb" ] || fail "no $(basename "$deb"): $(ls "$SCRATCH/out")"

findings=$(lintian --fail-on error,warning "$deb" 2>&1) || fail "lintian: $findings"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = config-server ] || fail "Package is $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version is $(field Version)"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture is $(field Architecture)"
[ "$(field Section)" = admin ] || fail "Section is $(field Section)"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
[ "$(field Description | wc -l)" -ge 3 ] || fail "no long description"
depends=$(field Depends)
# A name in Depends, alone or among alternatives, with or without a version.
has_depend() {
  tr ',|' '\n\n' <<<"$depends" | awk '{print $1}' | grep -qxF "$1"
}
for package in libcurl4 procps adduser; do
  has_depend "$package" || fail "Depends lacks $package: $depends"
done

unpacked=$SCRATCH/unpacked
dpkg-deb -x "$deb" "$unpacked"
diff -u <(expected_layout) <(actual_layout "$unpacked") || fail "packaged files differ from the layout"
control=$SCRATCH/control
dpkg-deb -e "$deb" "$control"
# Every file below /etc, and only those, is a conffile.
diff -u <(cd "$unpacked" && find etc -type f | sed 's|^|/|' | LC_ALL=C sort) \
  <(LC_ALL=C sort "$control/conffiles") || fail "conffiles differ from the files in /etc"
for script in postinst prerm postrm; do
  [ -x "$control/$script" ] || fail "$script is missing or not executable"
  sh -n "$control/$script" || fail "$script does not parse"
done

# The maintainer scripts run with fakes of every command that would change this machine,
# which record their arguments and find nothing that a first install would not: a first
# install makes the user and its directory, records the unit's links and enables or
# starts nothing.
fakes=$SCRATCH/fakes
calls=$SCRATCH/calls
mkdir -p "$fakes"
for command in adduser deluser getent mkdir chown rm systemctl deb-systemd-invoke \
               deb-systemd-helper; do
  printf '#!/bin/sh\necho "%s $*" >>"%s"\ncase "%s $*" in getent*|*debian-installed*|*was-enabled*) exit 1 ;; esac\n' \
    "$command" "$calls" "$command" >"$fakes/$command"
  chmod +x "$fakes/$command"
done
PATH=$fakes:$PATH sh "$control/postinst" configure || fail "postinst configure failed"
grep -qE '^adduser --system --group .*config-server$' "$calls" || fail "postinst made no system user: $(cat "$calls")"
# Where the package is installed the directory exists, and postinst rightly leaves it.
if [ ! -d /var/lib/config-server ]; then
  grep -qx 'mkdir -m 0750 /var/lib/config-server' "$calls" || fail "postinst made no state directory"
  grep -qx 'chown config-server:config-server /var/lib/config-server' "$calls" || fail "postinst did not chown it"
fi
! grep -E 'enable|start' "$calls" || fail "postinst enables or starts the service"
grep -qx 'deb-systemd-helper update-state config-server.service' "$calls" ||
  fail "postinst does not record the unit's links"
: >"$calls"
PATH=$fakes:$PATH sh "$control/prerm" remove || fail "prerm remove failed"
PATH=$fakes:$PATH sh "$control/postrm" remove || fail "postrm remove failed"
! grep -q '^rm ' "$calls" || fail "postrm remove deletes: $(cat "$calls")"
PATH=$fakes:$PATH sh "$control/postrm" purge || fail "postrm purge failed"
grep -qx 'rm -rf /var/lib/config-server' "$calls" || fail "postrm purge keeps the state directory"
grep -qx 'deb-systemd-helper purge config-server.service' "$calls" ||
  fail "postrm purge keeps the unit's links"

# Every library the binary names (NEEDED), and libcurl.so.4, which it opens at the first
# ping, comes from a package that Depends names; Debian's own record of which package
# owns which file is the reference.
binary=$unpacked/usr/bin/config-server
sonames=$(readelf -d "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
[ -n "$sonames" ] || fail "readelf shows no NEEDED library"
for soname in $sonames libcurl.so.4; do
  # awk reads to the end: an early exit would kill ldconfig with SIGPIPE.
  library=$(ldconfig -p | awk -v name="$soname" '$1 == name && !found {print $NF; found = 1}')
  [ -n "$library" ] || fail "$soname is not installed here"
  owner=$(dpkg-query -S "$library" 2>/dev/null || dpkg-query -S "$(readlink -f "$library")" 2>/dev/null || true)
  owner=${owner%%:*}
  [ -n "$owner" ] || fail "no package owns $library"
  has_depend "$owner" || fail "Depends lacks $owner (for $soname): $depends"
done

# The unpacked binary serves the unpacked front end from anywhere.
cd "$SCRATCH"
start_server "$binary" -config "$SCRATCH/config.json" \
  -web-root "$unpacked/usr/share/config-server/web"
page=$(curl -sS --max-time 5 -o "$SCRATCH/page" -w '%{http_code} %{content_type}' \
       "http://127.0.0.1:$SERVER_PORT/")
[ "$page" = "200 text/html; charset=utf-8" ] || fail "GET / answered $page"
cmp -s "$SCRATCH/page" "$unpacked/usr/share/config-server/web/index.html" ||
  fail "GET / is not the packaged index.html"
status=$(curl -sS --max-time 5 -o /dev/null -w '%{http_code}' "http://127.0.0.1:$SERVER_PORT/style.css")
[ "$status" = 200 ] || fail "GET /style.css answered $status"
echo "package $(basename "$deb"): ok"
