#!/usr/bin/env bash
# The package's logrotate file, read by Debian's logrotate, and a rotation of a running
# server's access log by it: with the file's own directives (the path and the signal's
# command aside), the rotated file keeps the lines before, and the server, told by
# SIGUSR1, writes the lines after to a new file at the path.
source "$(dirname "$0")/common.sh"
need cmake logrotate curl ss

stage=$SCRATCH/root
DESTDIR=$stage cmake --install "$BUILD_DIR" --prefix /usr >/dev/null
shipped=$stage/etc/logrotate.d/config-server
grep -qF '/var/log/config-server/*.log {' "$shipped" || fail "the file names no /var/log/config-server logs"
grep -qF 'systemctl kill --kill-whom=main --signal=USR1 config-server.service' "$shipped" ||
  fail "postrotate does not send SIGUSR1 to the service's main process"

# The service's user may not exist here: this machine's own user stands in for it.
user=$(id -un)
group=$(id -gn)
logs=$SCRATCH/log
mkdir -p "$logs"
cd "$SCRATCH"
mkdir -p web
echo page >web/index.html
start_server "$BUILD_DIR/config-server" -web-root web -access-log "$logs/access.log"
rules=$SCRATCH/rules
sed -e "s|/var/log/config-server/|$logs/|" \
    -e "s|create 0640 config-server adm|create 0640 $user $group|" \
    -e "s|systemctl kill .*|kill -USR1 $SERVER_PID|" "$shipped" >"$rules"
debug=$(logrotate -d -s "$SCRATCH/state" "$rules" 2>&1) || fail "logrotate -d: $debug"
! grep -q '^error' <<<"$debug" || fail "logrotate -d: $debug"

url=http://127.0.0.1:$SERVER_PORT
curl -sS --noproxy '*' -o /dev/null "$url/before-1"
curl -sS --noproxy '*' -o /dev/null "$url/before-2"
for i in $(seq 100); do
  [ "$(wc -l <"$logs/access.log")" -eq 2 ] && break
  sleep 0.05
done
[ "$(wc -l <"$logs/access.log")" -eq 2 ] || fail "the lines did not reach the log: $(cat "$logs/access.log")"
logrotate -f -s "$SCRATCH/state" "$rules" || fail "logrotate failed"
# delaycompress keeps the first rotation uncompressed.
[ -f "$logs/access.log.1" ] || fail "no rotated file: $(ls "$logs")"
for i in $(seq 100); do
  [ -f "$logs/access.log" ] && break
  sleep 0.05
done
curl -sS --noproxy '*' -o /dev/null "$url/after"
kill -TERM "$SERVER_PID"
wait "$SERVER_PID" 2>/dev/null || true
trap - EXIT
old=$(cat "$logs/access.log.1")
new=$(cat "$logs/access.log")
[ "$(grep -c 'GET /before-' <<<"$old")" -eq 2 ] || fail "rotated file: $old"
! grep -q '/after' <<<"$old" || fail "a line after the rotation went to the rotated file: $old"
[ "$(wc -l <<<"$new")" -eq 1 ] && grep -q '"GET /after HTTP/1.1" 404' <<<"$new" ||
  fail "new file: $new"
[ "$(stat -c '%a %U' "$logs/access.log")" = "640 $user" ] ||
  fail "new file's mode and owner: $(stat -c '%a %U' "$logs/access.log")"
echo "logrotate: rotated and reopened"
