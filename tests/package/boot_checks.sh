#!/bin/bash
# Runs inside the booted Debian root as a oneshot unit (boot_test.sh sets it up): installs
# the package and checks the service under the real systemd, then upgrades, removes and
# purges it. Each step is logged to standard output; the outcome, "ok" or the failure,
# goes to /boot-test/out/result. Every wait is bounded.
set -euo pipefail
exchange=/boot-test
out=$exchange/out
deb=$exchange/config-server.deb
unit=config-server.service
url=http://127.0.0.1:45524
state=/var/lib/config-server
defaults=/etc/default/config-server
wants=/etc/systemd/system/multi-user.target.wants/$unit

fail() {
  echo "FAIL: $*" | tee "$out/result"
  exit 1
}
trap 'code=$?; [ -s "$out/result" ] || echo "FAIL: line $LINENO: $BASH_COMMAND exited with $code" | tee "$out/result"' ERR
step() { echo "== $(date +%T.%N | cut -c1-12) $*"; }

prop() { systemctl show -P "$1" "$unit"; }
api() { curl -sS --max-time 10 "$@"; }

# Runs COMMAND every 0.1 s until it succeeds, for at most SECONDS, or fails with WHAT.
wait_for() {
  local seconds=$1 what=$2 i
  shift 2
  for ((i = 0; i < seconds * 10; i++)); do
    "$@" && return 0
    sleep 0.1
  done
  fail "$what (after ${seconds} s)"
}
gone() { ! kill -0 "$1" 2>/dev/null; }
# A status reply that lists no process, whatever members follow the list.
stopped() { [[ $1 == '{"running":false,"processes":[]'[,}]* ]]; }

# The time now, so that a check can read what the journal got after it (journalctl's
# --after-cursor misses entries when a priority is matched too).
mark() { date +%s.%N; }
# Warnings (and worse) of systemd's own about the unit since MARK, a line each: those it
# tags with the unit and those that name it.
systemd_warnings() {
  journalctl --sync
  {
    journalctl -q --since="@$1" _PID=1 UNIT="$unit" -p warning -o cat
    journalctl -q --since="@$1" _PID=1 -p warning -o cat | grep -F "$unit" || true
  } | awk '!seen[$0]++'
}
# Every warning of systemd's about the unit since MARK matches one of the patterns
# (extended regular expressions), and each pattern matches one of them.
check_warnings() {
  local since=$1 what=$2 warnings line pattern matched
  shift 2
  warnings=$(systemd_warnings "$since")
  while IFS= read -r line; do
    [ -n "$line" ] || continue
    matched=no
    for pattern in "$@"; do
      [[ $line =~ $pattern ]] && matched=yes
    done
    [ "$matched" = yes ] || fail "$what: systemd warned: $line"
  done <<<"$warnings"
  for pattern in "$@"; do
    grep -qE "$pattern" <<<"$warnings" ||
      fail "$what: systemd did not warn like /$pattern/ but: ${warnings:-nothing}"
  done
}

: >"$out/started"

# A companion that keeps its name, as a real program does: it runs sleep as a child (a
# script that exec'ed sleep would no longer be seen by pkill and status), and a stop
# signal ends both. The only zolveran in the container, first on the service's PATH.
cat >/usr/local/bin/zolveran <<'EOF'
#!/bin/sh
sleep 300 &
child=$!
trap 'kill "$child"; exit 0' TERM INT
wait "$child"
EOF
chmod 755 /usr/local/bin/zolveran
companion() { pgrep -x -u config-server zolveran; }
companion_child() { pgrep -x -P "$1" sleep; }

step "first install"
dpkg -i "$deb" || fail "dpkg -i failed"
[ "$(dpkg-query -W -f='${db:Status-Abbrev}' config-server)" = "ii " ] || fail "not installed"
getent passwd config-server >/dev/null || fail "no user config-server"
[ "$(stat -c '%a %U:%G' "$state")" = "750 config-server:config-server" ] ||
  fail "$state is $(stat -c '%a %U:%G' "$state")"
[ "$(systemctl is-enabled "$unit" || true)" = disabled ] || fail "the install enabled the unit"
[ "$(prop ActiveState)" = inactive ] || fail "the install started the service"

step "readiness: a start whose listener fails is no start"
# Another server holds the address, so the service's listen fails: systemctl start fails
# as well, which it can only do if the unit waits for the server's word that it listens.
config-server -addr 127.0.0.1:45524 -config /tmp/other.json -web-root /tmp 2>/tmp/other.log &
other=$!
wait_for 10 "the other server does not answer" api -o /dev/null "$url/api/status"
since=$(mark)
if systemctl start "$unit" 2>/dev/null; then
  fail "systemctl start succeeded while another server held the address"
fi
systemctl stop "$unit"
systemctl reset-failed "$unit" 2>/dev/null || true
kill "$other"
wait "$other" || true
check_warnings "$since" "failed start" "^$unit: Failed with result 'exit-code'\.$" \
  "^Failed to start $unit - .*\.$"

step "readiness: start returns once the server answers"
since=$(mark)
systemctl start "$unit" || fail "systemctl start failed"
# No retry: the server answers the moment systemctl returns.
status=$(api "$url/api/status") || fail "the server does not answer after systemctl start"
stopped "$status" || fail "status is $status"
[ "$(prop ActiveState)/$(prop SubState)" = active/running ] || fail "the unit is $(prop ActiveState)"
main=$(prop MainPID)
[ "$(stat -c %U "/proc/$main") $(cat "/proc/$main/comm")" = "config-server config-server" ] ||
  fail "the main process is $(stat -c %U "/proc/$main") $(cat "/proc/$main/comm")"
[ "$(prop NRestarts)" = 0 ] || fail "NRestarts is $(prop NRestarts) after a start"
code=$(api -o /dev/null -w '%{http_code}' -H 'Host: admin.test' "$url/api/status")
[ "$code" = 421 ] || fail "Host admin.test answered $code before -allowed-hosts named it"

step "a save lands in $state with the unit's UMask"
api -f -o /dev/null -X POST --data '{"b": 2, "a": {"x": []}}' "$url/api/config" || fail "the save failed"
umask=$(prop UMask)
expected_mode=$(printf '%o' $((0666 & ~0$umask)))
[ "$(stat -c '%a %U:%G' "$state/config.json")" = "$expected_mode config-server:config-server" ] ||
  fail "config.json is $(stat -c '%a %U:%G' "$state/config.json"), not $expected_mode under UMask $umask"
[ "$(cat "$state/config.json")" = "$(printf '{\n  "a": {\n    "x": []\n  },\n  "b": 2\n}')" ] ||
  fail "config.json holds $(cat "$state/config.json")"
[ "$(api "$url/api/config")" = "$(cat "$state/config.json")" ] || fail "GET /api/config differs from the file"

step "start, status and stop of the companion"
api -f -o /dev/null -X POST "$url/api/start" || fail "/api/start failed"
wait_for 10 "no companion runs after /api/start" companion >/dev/null
pid=$(companion)
grep -q "/system.slice/$unit\$" "/proc/$pid/cgroup" || fail "the companion is not in the unit: $(cat "/proc/$pid/cgroup")"
status=$(api "$url/api/status")
[[ $status == '{"running":true,"processes":[{"pid":'"$pid"',"state":'* ]] &&
  [ "$(grep -o '"pid":' <<<"$status" | wc -l)" = 1 ] || fail "status while the companion runs: $status"
[[ $status == *'"command":["/bin/sh","/usr/local/bin/zolveran"],"started_by_server":true}]'[,}]* ]] ||
  fail "status does not own the companion: $status"
wait_for 10 "the companion has no sleep child" companion_child "$pid" >/dev/null
child=$(companion_child "$pid")
api -f -o /dev/null -X POST "$url/api/stop" || fail "/api/stop failed"
wait_for 10 "the companion outlived /api/stop" gone "$pid"
wait_for 10 "the companion's child outlived /api/stop" gone "$child"
stopped "$(api "$url/api/status")" || fail "status after /api/stop"

step "a restart leaves the companion running (KillMode=process)"
api -f -o /dev/null -X POST "$url/api/start" || fail "/api/start failed"
wait_for 10 "no companion runs after /api/start" companion >/dev/null
pid=$(companion)
wait_for 10 "the companion has no sleep child" companion_child "$pid" >/dev/null
child=$(companion_child "$pid")
since=$(mark)
systemctl restart "$unit" || fail "systemctl restart failed"
kill -0 "$pid" || fail "the restart ended the companion"
status=$(api "$url/api/status")
[[ $status == '{"running":true,"processes":[{"pid":'"$pid"',"state":'*'"started_by_server":false}]'[,}]* ]] ||
  fail "status after the restart: $status"
# What systemd says of every start that finds the companion in the unit's control group,
# and nothing else: one line for each of its processes.
leftover="^$unit: Found left-over process"
check_warnings "$since" "restart under a companion" \
  "$leftover $pid \(zolveran\) in control group while starting unit\. Ignoring\.$" \
  "$leftover $child \(sleep\) in control group while starting unit\. Ignoring\.$" \
  "^This usually indicates unclean termination of a previous run, or service implementation deficiencies\.$"
api -f -o /dev/null -X POST "$url/api/stop" || fail "/api/stop failed"
wait_for 10 "the companion outlived /api/stop" gone "$pid"
wait_for 10 "the companion's child outlived /api/stop" gone "$child"

step "Restart=on-failure after kill -9"
systemctl restart "$unit"
[ "$(prop NRestarts)" = 0 ] || fail "NRestarts is $(prop NRestarts) after a restart"
main=$(prop MainPID)
since=$(mark)
kill -9 "$main"
restarted() { [ "$(prop ActiveState)" = active ] && [ "$(prop MainPID)" != "$main" ]; }
wait_for 15 "the service did not come back after kill -9" restarted
[ "$(prop NRestarts)" = 1 ] || fail "NRestarts is $(prop NRestarts) after kill -9"
api -f -o /dev/null "$url/api/status" || fail "the restarted server does not answer"
check_warnings "$since" "kill -9" "^$unit: Main process exited, code=killed, status=9/KILL$" \
  "^$unit: Failed with result 'signal'\.$"

step "graceful stop with a save in flight"
# 160 KB at 64 KB/s: the body is still arriving when the stop begins, and the save is
# finished, answered with Connection: close (the mark of a reply during the stop) and
# leaves no temporary file.
printf '{"k":"%s"}' "$(head -c 160000 /dev/zero | tr '\0' x)" >/tmp/body.json
since=$(mark)
api -o /dev/null -D /tmp/slow-save.head -w '%{http_code}' --limit-rate 64k -X POST \
  --data-binary @/tmp/body.json \
  "$url/api/config" >/tmp/slow-save.code &
saver=$!
established() { awk -v port=":$(printf '%04X' 45524)" '$2 ~ port"$" && $4 == "01"' /proc/net/tcp | grep -q .; }
wait_for 5 "the slow save did not connect" established
sleep 1
main=$(prop MainPID)
started=$SECONDS
systemctl stop "$unit" || fail "systemctl stop failed"
[ $((SECONDS - started)) -lt 10 ] || fail "the stop took $((SECONDS - started)) s"
gone "$main" || fail "the server outlived systemctl stop"
wait "$saver" || true
[ "$(cat /tmp/slow-save.code)" = 200 ] || fail "the save in flight got $(cat /tmp/slow-save.code)"
grep -qix $'connection: close\r' /tmp/slow-save.head || fail "the save was not in flight during the stop"
[ "$(cat "$state/config.json")" = "$(printf '{\n  "k": "%s"\n}' "$(head -c 160000 /dev/zero | tr '\0' x)")" ] ||
  fail "config.json does not hold the save in flight"
leftovers=$(find "$state" -name '.*.tmp-*')
[ -z "$leftovers" ] || fail "the stop left $leftovers"
[ "$(prop ActiveState)/$(prop Result)" = inactive/success ] ||
  fail "after the stop the unit is $(prop ActiveState)/$(prop Result)"

step "no restart after a clean stop"
restart_seconds=$(prop RestartUSec)
restart_seconds=${restart_seconds%s}
sleep $((restart_seconds + 1))
[ "$(prop ActiveState)" = inactive ] || fail "the service came back after a clean stop"
check_warnings "$since" "clean stop"

step "systemd-analyze security"
report=$(systemd-analyze security --threshold=20 "$unit" 2>&1) ||
  fail "exposure above 2.0: $(grep 'Overall exposure level' <<<"$report")"
grep 'Overall exposure level' <<<"$report"

step "the server's lines in the journal"
journalctl --sync
lines() { journalctl -q -b _SYSTEMD_UNIT="$unit" SYSLOG_IDENTIFIER=config-server "$@" -o cat; }
all=$(lines)
info=$(lines PRIORITY=6)
[ -n "$all" ] || fail "the journal holds no line of the server"
# The server has no levels: every line is logged at the stream's priority, info.
[ "$all" = "$info" ] || fail "lines of other priorities than info: $(diff <(echo "$all") <(echo "$info"))"
date_time='[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}'
for line in 'Config server starting on 127\.0\.0\.1:45524' 'Config server stopping on signal SIGTERM' \
            'listen tcp 127\.0\.0\.1:45524: bind: address already in use'; do
  grep -qE "^$date_time $line\$" <<<"$info" || fail "the journal lacks /$line/ at info: $info"
done

step "upgrade of a running service keeps the changed conffile and the companion"
sed -i 's/^CONFIG_SERVER_OPTS=$/CONFIG_SERVER_OPTS="-allowed-hosts admin.test"/' "$defaults"
grep -q admin.test "$defaults" || fail "could not change $defaults"
cp "$defaults" /tmp/defaults.changed
systemctl enable "$unit" 2>/dev/null
systemctl start "$unit"
api -f -o /dev/null -X POST "$url/api/start" || fail "/api/start failed"
wait_for 10 "no companion runs after /api/start" companion >/dev/null
pid=$(companion)
wait_for 10 "the companion has no sleep child" companion_child "$pid" >/dev/null
child=$(companion_child "$pid")
main=$(prop MainPID)
invocation=$(prop InvocationID)
since=$(mark)
dpkg -i "$deb" </dev/null || fail "the upgrade failed"
[ "$(prop ActiveState)" = active ] || fail "the upgrade left the service $(prop ActiveState)"
[ "$(prop InvocationID)" != "$invocation" ] && gone "$main" || fail "the upgrade did not restart the service"
kill -0 "$pid" || fail "the upgrade ended the companion"
cmp -s "$defaults" /tmp/defaults.changed || fail "the upgrade changed $defaults"
stray=$(ls /etc/default/ | grep -F 'config-server.' || true)
[ -z "$stray" ] || fail "the upgrade left $stray"
code=$(api -o /dev/null -w '%{http_code}' -H 'Host: admin.test' "$url/api/status")
[ "$code" = 200 ] || fail "the changed defaults file is not in force: Host admin.test answered $code"
[ "$(systemctl is-enabled "$unit")" = enabled ] || fail "the upgrade disabled the unit"
check_warnings "$since" "upgrade under a companion" \
  "$leftover $pid \(zolveran\) in control group while starting unit\. Ignoring\.$" \
  "$leftover $child \(sleep\) in control group while starting unit\. Ignoring\.$" \
  "^This usually indicates unclean termination of a previous run, or service implementation deficiencies\.$"
api -f -o /dev/null -X POST "$url/api/stop" || fail "/api/stop failed"
wait_for 10 "the companion outlived /api/stop" gone "$pid"
wait_for 10 "the companion's child outlived /api/stop" gone "$child"

step "upgrade of a stopped service"
systemctl stop "$unit"
since=$(mark)
dpkg -i "$deb" </dev/null || fail "the upgrade failed"
[ "$(prop ActiveState)" = inactive ] || fail "the upgrade started a stopped service"
check_warnings "$since" "upgrade of a stopped service"

step "removal"
systemctl start "$unit"
main=$(prop MainPID)
since=$(mark)
dpkg -r config-server </dev/null || fail "dpkg -r failed"
gone "$main" || fail "the removal left the server running"
[ "$(prop ActiveState)/$(prop LoadState)" = inactive/not-found ] ||
  fail "after the removal the unit is $(prop ActiveState)/$(prop LoadState)"
[ "$(dpkg-query -W -f='${db:Status-Abbrev}' config-server)" = "rc " ] || fail "not removed"
[ ! -e /usr/bin/config-server ] || fail "the removal left the binary"
[ -f "$state/config.json" ] || fail "the removal deleted the configuration"
cmp -s "$defaults" /tmp/defaults.changed || fail "the removal changed $defaults"
check_warnings "$since" "removal"

step "purge"
since=$(mark)
dpkg -P config-server </dev/null || fail "dpkg -P failed"
[ -z "$(dpkg-query -W -f='${db:Status-Abbrev}' config-server 2>/dev/null)" ] || fail "not purged"
[ ! -e "$state" ] || fail "the purge left $state"
[ ! -e "$defaults" ] || fail "the purge left $defaults"
[ ! -L "$wants" ] || fail "the purge left the link $wants"
# As Debian leaves system users, the user stays.
getent passwd config-server >/dev/null || fail "the purge deleted the user"
check_warnings "$since" "purge"

echo ok >"$out/result"
