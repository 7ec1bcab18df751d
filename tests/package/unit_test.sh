#!/usr/bin/env bash
# The systemd unit, installed into a staging root (this machine may have no running
# systemd): systemd-analyze accepts it, its sandbox stays as tight as chosen, and its
# command line passes every setting of the defaults file to an option the binary has.
source "$(dirname "$0")/common.sh"
need cmake systemd-analyze

stage=$SCRATCH/root
DESTDIR=$stage cmake --install "$BUILD_DIR" --prefix /usr >/dev/null
unit=$stage/usr/lib/systemd/system/config-server.service
defaults=$stage/etc/default/config-server

systemd-analyze verify --man=no --recursive-errors=no --root="$stage" config-server.service ||
  fail "systemd-analyze verify rejects the unit"

# Exposure is 0.0 (locked down) to 10.0; --threshold is in tenths. The unit scores 1.5:
# loosening any of its settings past 2.0 fails here.
report=$(systemd-analyze security --offline=yes --root="$stage" --threshold=20 \
         config-server.service 2>&1) || { echo "$report" >&2; fail "the unit's exposure grew"; }
grep 'Overall exposure level' <<<"$report"

setting() { sed -n "s/^$1=//p" "$unit"; }
[ "$(setting Type)" = notify ] || fail "Type is not notify"
[ "$(setting User)" = config-server ] || fail "User is not config-server"
[ "$(setting Group)" = config-server ] || fail "Group is not config-server"
[ "$(setting EnvironmentFile)" = -/etc/default/config-server ] || fail "EnvironmentFile"
[ "$(setting KillMode)" = process ] || fail "KillMode is not process"
exec_start=$(setting ExecStart)
[[ $exec_start == /usr/bin/config-server\ * ]] || fail "ExecStart runs $exec_start"

# Every variable the defaults file sets is one the unit uses, and has a fallback in the
# unit for a defaults file that lacks it.
variables=$(sed -n 's/^\([A-Z_]*\)=.*/\1/p' "$defaults")
[ -n "$variables" ] || fail "the defaults file sets nothing"
for variable in $variables; do
  grep -qE "\\\$\{?$variable\}?( |$)" <<<"$exec_start" || fail "ExecStart ignores $variable"
  grep -q "^Environment=$variable=" "$unit" || fail "no fallback for $variable in the unit"
done

# The command line with the defaults file's values is accepted by the binary: ExecStart
# with -version added, run as systemd would expand it.
set -a
# shellcheck source=/dev/null
source "$defaults"
set +a
binary=$BUILD_DIR/config-server
command=${exec_start#/usr/bin/config-server }
command=$(sed -E 's/\$\{([A-Z_]+)\}/"$\1"/g' <<<"$command")
output=$(eval "\"$binary\" -version $command" 2>&1) || fail "the binary refuses ExecStart: $output"
echo "unit: ok"
