#!/usr/bin/env bash
# Two or more builds (or one build with different options) under the same keep-alive loads,
# in rounds that alternate between them, so that each round's ratio shares the machine's
# load of the moment. bench/run compares the server with nginx and h2o; this compares it
# with itself.
#
#   bench/tools/builds_side_by_side.sh [--cpus LIST] [--client-cpus LIST] [--rounds N]
#       [--seconds S] NAME=BINARY[,OPTION...] ...
#
#   NAME=BINARY,-access-log,access.log   options after the binary, comma-separated; the
#                                        binary is found from the current directory, a
#                                        relative path in an option is in the run's
#   --cpus LIST          CPUs of every server (taskset list, default 0-1)
#   --client-cpus LIST   CPUs of wrk (default 2-5; one wrk thread per CPU)
#   --rounds N           rounds per load (default 15), each S seconds (default 2) per build
#
# Loads: GET of a 1 KiB file and of a missing path (404), 64 keep-alive connections, as
# bench/run's rows. Prints per build and load the median req/s, p99, server CPU time per
# request (user + system from /proc, which another process's load on the same CPUs
# moves less than req/s), and the median and spread of the rounds' ratios to the first
# build. The access logs the builds write are emptied after each round. Needs wrk and
# taskset (bench/run installs them).
set -euo pipefail

start_dir=$PWD
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cpus=0-1
client_cpus=2-5
rounds=15
seconds=2
builds=()
while [ $# -gt 0 ]; do
  case "$1" in
    --cpus) cpus=$2; shift 2 ;;
    --client-cpus) client_cpus=$2; shift 2 ;;
    --rounds) rounds=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    -h|--help) awk 'NR > 1 && !/^#/ { exit } NR > 1' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *=*) builds+=("$1"); shift ;;
    *) echo "builds_side_by_side: unknown argument $1" >&2; exit 2 ;;
  esac
done
[ ${#builds[@]} -ge 2 ] || { echo "builds_side_by_side: name at least two builds" >&2; exit 2; }
threads=$(taskset -c "$client_cpus" nproc)

work=$(mktemp -d /tmp/config-server-sides.XXXXXX)
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/web"
head -c 1024 /dev/zero | tr '\0' 'x' >"$work/web/bench-1k.js"
echo '{"name":"bench"}' >"$work/config.json"

cd "$work"  # the servers' directory: their web tree, configuration and logs
port_in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
names=() ports=() server_pids=()
port=18580
for build in "${builds[@]}"; do
  name=${build%%=*}
  IFS=, read -r -a command <<<"${build#*=}"
  command[0]=$(cd "$start_dir" && realpath "${command[0]}")
  while port_in_use "$port"; do port=$((port + 1)); done
  taskset -c "$cpus" "${command[@]}" -addr "127.0.0.1:$port" -config config.json \
    2>>"$work/$name.err" &
  pids+=("$!")
  for _ in $(seq 500); do port_in_use "$port" && break; sleep 0.01; done
  port_in_use "$port" || { echo "$name did not start:" >&2; cat "$work/$name.err" >&2; exit 1; }
  names+=("$name") ports+=("$port") server_pids+=("$!")
  port=$((port + 1))
done

# Clock ticks of user and system time the process has used.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
# One wrk run: "req/s p99_ms".
load_once() {
  local port=$1 path=$2 duration=$3
  taskset -c "$client_cpus" wrk -t"$threads" -c64 -d"${duration}s" --timeout 60s \
    -s "$root/bench/wrk/report.lua" "http://127.0.0.1:$port$path" 2>&1 | awk '
    /^RESULT/ { for (i = 2; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] } }
    END { printf "%.0f %.3f %d\n", v["requests"] / (v["duration_us"] / 1e6), v["p99_us"] / 1000, v["requests"] }'
}

hz=$(getconf CLK_TCK)
echo "servers on CPUs $cpus, wrk ($threads threads) on $client_cpus; $rounds rounds of ${seconds}s per build and load"
echo "load average at the start: $(cut -d' ' -f1-3 /proc/loadavg); $(nproc --all) cores"
for load in "1 KiB file:/bench-1k.js" "404:/bench-missing"; do
  label=${load%%:*} path=${load#*:}
  results=$work/results.tsv
  : >"$results"
  for i in "${!names[@]}"; do load_once "${ports[$i]}" "$path" 1 >/dev/null; done
  for round in $(seq "$rounds"); do
    count=${#names[@]}
    for step in $(seq 0 $((count - 1))); do
      i=$(( (step + round) % count ))  # who goes first turns from round to round
      before=$(cpu_ticks "${server_pids[$i]}")
      read -r rate p99 requests <<<"$(load_once "${ports[$i]}" "$path" "$seconds")"
      after=$(cpu_ticks "${server_pids[$i]}")
      us=$(awk -v t=$((after - before)) -v hz="$hz" -v n="$requests" \
        'BEGIN { printf "%.3f", (n > 0 ? t / hz * 1e6 / n : 0) }')
      printf '%s\t%s\t%s\t%s\t%s\n' "$round" "$i" "$rate" "$p99" "$us" >>"$results"
      for log in "$work"/*.log; do [ -f "$log" ] && : >"$log"; done
    done
  done
  echo
  echo "$label"
  awk -F'\t' -v names="${names[*]}" '
    function median(list, n,   i, j, t, a) {
      n = split(list, a, " ")
      for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
      return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    }
    { rate[$1, $2] = $3; p99[$1, $2] = $4; cpu[$1, $2] = $5; if ($1 > last) last = $1; builds[$2] = 1 }
    END {
      n = split(names, name, " ")
      printf "| build | req/s | p99 ms | CPU us/req | req/s ratio (range) | CPU ratio (range) |\n|---|---:|---:|---:|---:|---:|\n"
      for (b = 0; b < n; b++) {
        r = ""; p = ""; c = ""; rr = ""; cr = ""; lo = hi = clo = chi = ""
        for (k = 1; k <= last; k++) {
          r = r " " rate[k, b]; p = p " " p99[k, b]; c = c " " cpu[k, b]
          q = rate[k, 0] > 0 ? rate[k, b] / rate[k, 0] : 0
          s = cpu[k, 0] > 0 ? cpu[k, b] / cpu[k, 0] : 0
          rr = rr " " q; cr = cr " " s
          if (lo == "" || q < lo) lo = q; if (hi == "" || q > hi) hi = q
          if (clo == "" || s < clo) clo = s; if (chi == "" || s > chi) chi = s
        }
        printf "| %s | %.0f | %.2f | %.2f | %.3f (%.2f-%.2f) | %.3f (%.2f-%.2f) |\n", name[b + 1],
          median(r), median(p), median(c), median(rr), lo, hi, median(cr), clo, chi
      }
    }' "$results"
done
echo
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
