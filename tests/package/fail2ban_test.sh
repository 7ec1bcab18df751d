#!/usr/bin/env bash
# The fail2ban filter and jail as `cmake --install` places them, read by Debian's own
# fail2ban-client beside the stock configuration: the jail is off as installed, and once
# enabled reads the service's journal through the package's filter.
source "$(dirname "$0")/common.sh"
need cmake fail2ban-client

stage=$SCRATCH/root
DESTDIR=$stage cmake --install "$BUILD_DIR" --prefix /usr >/dev/null
config=$SCRATCH/fail2ban
cp -r /etc/fail2ban "$config"
# Only this jail: the stock ones need log files this machine may not have.
rm -f "$config"/jail.d/*
cp "$stage/etc/fail2ban/filter.d/config-server.conf" "$config/filter.d/"
cp "$stage/etc/fail2ban/jail.d/config-server.conf" "$config/jail.d/"

commands=$(fail2ban-client -c "$config" -d 2>&1) || fail "fail2ban-client -d: $commands"
! grep -qF "['add', 'config-server'" <<<"$commands" || fail "the jail is on as installed"

printf '[config-server]\nenabled = true\n' >"$config/jail.d/config-server.local"
tested=$(fail2ban-client -c "$config" -t 2>&1) || fail "fail2ban-client -t: $tested"
commands=$(fail2ban-client -c "$config" -d 2>&1) || fail "fail2ban-client -d: $commands"
for expected in "['add', 'config-server', 'systemd']" \
                "['set', 'config-server', 'addjournalmatch', '_SYSTEMD_UNIT=config-server.service']" \
                "['set', 'config-server', 'addfailregex', '"; do
  grep -qF "$expected" <<<"$commands" || fail "no $expected in: $commands"
done
echo "fail2ban: jail and filter read"
