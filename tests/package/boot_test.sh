#!/usr/bin/env bash
# The package under a real systemd: a Debian 12 root boots in systemd-nspawn, and a
# oneshot unit inside runs boot_checks.sh on the package built here (its install, the
# service's readiness, saves, companion, restarts, graceful stop, sandbox and journal, then
# upgrades, removal and purge) and powers the container off. The root is made once with
# debootstrap and kept in CONFIG_SERVER_BOOT_CACHE (/var/tmp/config-server-boot-root),
# made again when its list of packages changes; each run boots a copy of it. Where this
# machine can't run a container (no root, namespaces or control groups denied), the test
# skips and says why.
source "$(dirname "$0")/common.sh"

skip() {
  echo "SKIP: $*" >&2
  exit 77
}
[ "$(id -u)" -eq 0 ] || skip "booting a container needs root"
need cpack dpkg-deb debootstrap systemd-nspawn unshare flock timeout
# A sandbox that denies these namespaces denies systemd-nspawn too: ask before
# downloading a root.
why=$(unshare --mount --uts --ipc --net --pid --fork true 2>&1) ||
  skip "this machine can't make a container's namespaces: $why"

version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$BUILD_DIR/CPackConfig.cmake")
(cd "$SCRATCH" && cpack --config "$BUILD_DIR/CPackConfig.cmake" -B "$SCRATCH/out" >/dev/null) ||
  fail "cpack failed"
deb=$SCRATCH/out/config-server_${version}_$(dpkg --print-architecture).deb
[ -f "$deb" ] || fail "no $(basename "$deb")"

# systemd and the tools of the checks, and the first choice of every dependency of the
# package, so that dpkg -i inside needs no download.
packages=$({
  printf '%s\n' systemd systemd-sysv dbus procps curl libcurl4
  dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/|.*//; s/(.*)//; s/:.*//; s/ //g'
} | grep . | LC_ALL=C sort -u | paste -sd,)
suite=bookworm
recipe="debootstrap --variant=minbase --include=$packages $suite"
mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}

cache=${CONFIG_SERVER_BOOT_CACHE:-/var/tmp/config-server-boot-root}
mkdir -p "$cache"
exec 9>"$cache/lock"
flock -w 900 9 || fail "$cache/lock is held by another run for 15 min"
# The copies of runs that ended without removing theirs.
for old in "$cache"/run.*; do
  [ -d "$old" ] && ! kill -0 "${old##*.}" 2>/dev/null && rm -rf "$old"
done
if [ "$(cat "$cache/base.recipe" 2>/dev/null)" != "$recipe" ]; then
  echo "boot: $recipe (into $cache, kept for later runs)" >&2
  rm -rf "$cache/base" "$cache/base.new" "$cache/base.recipe"
  timeout 900 debootstrap --variant=minbase --include="$packages" "$suite" "$cache/base.new" \
    "$mirror" >"$SCRATCH/debootstrap.log" 2>&1 ||
    { tail -n 20 "$SCRATCH/debootstrap.log" >&2; fail "debootstrap failed"; }
  mv "$cache/base.new" "$cache/base"
  echo "$recipe" >"$cache/base.recipe"
fi
root=$cache/run.$$
trap 'rm -rf "$root"' EXIT
cp -a --reflink=auto "$cache/base" "$root"
flock -u 9

# What the container sees in /boot-test: the package, the checks, and out/ for results.
exchange=$SCRATCH/exchange
mkdir -p "$exchange/out"
cp "$deb" "$exchange/config-server.deb"
cp "$(dirname "$0")/boot_checks.sh" "$exchange/"
cat >"$root/etc/systemd/system/config-server-checks.service" <<'EOF'
[Unit]
Description=Checks of the config-server package
After=multi-user.target

[Service]
Type=oneshot
ExecStart=/bin/bash /boot-test/boot_checks.sh
StandardOutput=append:/boot-test/out/checks.log
StandardError=inherit
TimeoutStartSec=300
ExecStopPost=/bin/sh -c 'journalctl -b -o short-monotonic --no-pager >/boot-test/out/journal.txt'
ExecStopPost=/bin/systemctl --no-block poweroff
EOF
ln -s ../config-server-checks.service "$root/etc/systemd/system/multi-user.target.wants/"

started=$SECONDS
timeout -k 10 420 systemd-nspawn -D "$root" --boot --register=no --keep-unit --private-network \
  --bind="$exchange:/boot-test" </dev/null >"$SCRATCH/boot.log" 2>&1 || true
seconds=$((SECONDS - started))
result=$(cat "$exchange/out/result" 2>/dev/null || true)
if [ ! -e "$exchange/out/started" ]; then
  # The container did not boot as far as the checks: the reason is this machine's.
  reason=$(grep -vE '^\s*$' "$SCRATCH/boot.log" | sed 's/\x1b\[[0-9;]*m//g' | tail -n 3 | paste -sd' ')
  skip "systemd-nspawn could not boot a container here: $reason"
fi
if [ "$result" != ok ]; then
  cat "$exchange/out/checks.log" >&2 || true
  echo "(boot log: $SCRATCH/boot.log)" >&2
  fail "in the booted container: ${result:-no result within the time limit}"
fi
echo "boot: $(grep -c '^== ' "$exchange/out/checks.log") steps passed in a container booted for ${seconds} s"
