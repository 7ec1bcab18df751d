#!/usr/bin/env bash
# `cmake --install` into a staging root: exactly the expected files, with their modes, a
# man page that man renders without a warning and that describes every option.
source "$(dirname "$0")/common.sh"
need cmake man gzip col lexgrog

stage=$SCRATCH/root
DESTDIR=$stage cmake --install "$BUILD_DIR" --prefix /usr >/dev/null
diff -u <(expected_layout) <(actual_layout "$stage") || fail "staged files differ from the layout"

[ -x "$stage/usr/bin/config-server" ] || fail "the binary is not executable"
for file in etc/default/config-server usr/lib/systemd/system/config-server.service \
            usr/share/man/man8/config-server.8.gz; do
  mode=$(stat -c %a "$stage/$file")
  [ "$mode" = 644 ] || fail "$file has mode $mode, not 644"
done

# Another prefix keeps the defaults file below it.
other=$SCRATCH/opt
cmake --install "$BUILD_DIR" --prefix "$other" >/dev/null
[ -f "$other/etc/default/config-server" ] || fail "the defaults file is not below another prefix"
[ -x "$other/bin/config-server" ] || fail "the binary is not below another prefix"
grep -q "^ExecStart=$other/bin/config-server " "$other/lib/systemd/system/config-server.service" ||
  fail "the unit below another prefix does not run its binary"
grep -qx "CONFIG_SERVER_WEB_ROOT=$other/share/config-server/web" "$other/etc/default/config-server" ||
  fail "the defaults file below another prefix does not name its web root"

# The man page: groff's warnings are errors here, and every option the binary's usage
# lists is described.
page=$SCRATCH/config-server.8
gzip -dc "$stage/usr/share/man/man8/config-server.8.gz" >"$page"
warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
[ -z "$warnings" ] || fail "man warns: $warnings"
# lexgrog reads the NAME line as mandb and whatis will.
whatis=$(lexgrog "$page") || fail "lexgrog cannot read the NAME section"
grep -q 'config-server - keep the configuration' <<<"$whatis" || fail "whatis entry: $whatis"
text=$(LC_ALL=C.UTF-8 MANWIDTH=200 man -l "$page" 2>/dev/null | col -b)
usage=$("$stage/usr/bin/config-server" -h 2>&1 || true)
options=$(grep -oE '^  -[a-z-]+' <<<"$usage" | sed 's/^  //')
[ -n "$options" ] || fail "no options in the usage: $usage"
for option in $options; do
  grep -qE "^ +$option( |$)" <<<"$text" || fail "the man page does not describe $option"
done
for endpoint in /api/config /api/start /api/stop /api/restart /api/status /_ping; do
  grep -qE "^ +$endpoint( |\?|$)" <<<"$text" || fail "the man page does not describe $endpoint"
done
for section in OPTIONS ENDPOINTS FILES SIGNALS "EXIT STATUS" ENVIRONMENT; do
  grep -qx "$section" <<<"$text" || fail "the man page has no $section section"
done

echo "install layout and man page: ok"
