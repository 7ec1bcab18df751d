# Helpers shared by the packaging tests. Each test gets BUILD_DIR (the configured build
# tree), SOURCE_DIR and SCRATCH (its own empty directory) from ctest.
set -euo pipefail

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

need() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || fail "$tool is missing: run scripts/setup.sh"
  done
}

rm -rf "$SCRATCH"
mkdir -p "$SCRATCH"

# The files a package or a staged install must hold below its root, one per line, sorted.
# The front end's files are whatever web/ holds.
expected_layout() {
  {
    printf '%s\n' etc/default/config-server \
      etc/fail2ban/filter.d/config-server.conf \
      etc/fail2ban/jail.d/config-server.conf \
      etc/logrotate.d/config-server \
      usr/bin/config-server \
      usr/lib/systemd/system/config-server.service \
      usr/share/doc/config-server/README.md \
      usr/share/doc/config-server/changelog.gz \
      usr/share/doc/config-server/copyright \
      usr/share/man/man8/config-server.8.gz
    (cd "$SOURCE_DIR/web" && find . -type f | sed 's|^\./|usr/share/config-server/web/|')
  } | LC_ALL=C sort
}

# The regular files and links below a root, as expected_layout lists them.
actual_layout() {
  (cd "$1" && find . -type f -o -type l) | sed 's|^\./||' | LC_ALL=C sort
}

# Starts BINARY with the options that follow on a port of its choosing on loopback and
# sets SERVER_PID and SERVER_PORT, or fails within 10 s.
start_server() {
  local log=$SCRATCH/server.log
  "$@" -addr 127.0.0.1:0 2>"$log" &
  SERVER_PID=$!
  trap 'kill "$SERVER_PID" 2>/dev/null || true' EXIT
  SERVER_PORT=
  local i
  for i in $(seq 100); do
    SERVER_PORT=$(ss -Hltnp 2>/dev/null | grep -F "pid=$SERVER_PID," | head -n1 |
                  awk '{print $4}' | sed 's/.*://') || true
    [ -n "$SERVER_PORT" ] && return 0
    kill -0 "$SERVER_PID" 2>/dev/null || { cat "$log" >&2; fail "the server ended at start"; }
    sleep 0.1
  done
  cat "$log" >&2
  fail "the server did not listen within 10 s"
}
