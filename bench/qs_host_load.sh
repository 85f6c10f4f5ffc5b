#!/usr/bin/env bash
# Requests per second of qsearch_host over the echo plug-in beside a plain
# libmicrohttpd server that answers the same bytes (bench_qs_mhd_floor), at
# 1, 8 and 64 keep-alive connections (wrk, "/qsearch?a=1"). The host's own
# cost per request is its time per request minus the floor's, as a share of
# the floor's. OTHER_HOST, when given, is another qsearch_host binary (an
# older build, say) measured in the same run over the same plug-in, each
# connection count in turn with the others. The servers run on vCPU 6 and
# wrk on vCPU 7 when the machine has 8 or more; QS_PIN=0 leaves them to the
# scheduler (a server pinned to one vCPU hides what waking a thread on
# another costs).
#   bash bench/qs_host_load.sh [BUILD_DIR] [SECONDS] [OTHER_HOST]   (build-rel, 5)
# Run by hand on a Release build (targets qsearch_host, qsearch_echo,
# bench_qs_mhd_floor); never part of the tests.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-rel}
secs=${2:-5}
host=$build/install/bin/qsearch_host
plugin=$build/tests/server/qsearch_echo.so
floor=$build/bench/bench_qs_mhd_floor
other=${3:-}
for f in "$host" "$plugin" "$floor" ${other:+"$other"}; do
  [ -e "$f" ] || { echo "qs_host_load: $f is missing (build it first)" >&2; exit 2; }
done
command -v wrk >/dev/null || { echo "qs_host_load: wrk is missing (scripts/deps.sh)" >&2; exit 2; }
pin_server=() pin_wrk=()
if [ "${QS_PIN:-1}" != 0 ] && command -v taskset >/dev/null && [ "$(nproc)" -ge 8 ]; then pin_server=(taskset -c 6) pin_wrk=(taskset -c 7); fi
tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

# Starts a server in the background; its port from its first line.
start() {
  local out=$1; shift
  "${pin_server[@]}" "$@" >"$out" 2>"$out.err" &
  pids+=($!)
  for _ in $(seq 100); do
    grep -q "listening on" "$out" 2>/dev/null && break
    sleep 0.1
  done
  sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$out" | head -1
}
hport=$(start "$tmp/host" "$host" --listen 127.0.0.1:0 --plugin "$plugin")
fport=$(start "$tmp/floor" "$floor")
[ -n "$hport" ] && [ -n "$fport" ] || { echo "qs_host_load: a server did not start" >&2; exit 1; }
if [ -n "$other" ]; then
  oport=$(start "$tmp/other" "$other" --listen 127.0.0.1:0 --plugin "$plugin")
  [ -n "$oport" ] || { echo "qs_host_load: $other did not start" >&2; exit 1; }
fi

rps() {
  local conns=$1 port=$2 threads=4
  [ "$conns" -lt 4 ] && threads=$conns
  "${pin_wrk[@]}" wrk -t"$threads" -c"$conns" -d"${secs}s" "http://127.0.0.1:$port/qsearch?a=1" |
    sed -n 's/^Requests\/sec: *\([0-9.]*\).*/\1/p'
}
cost() { awk -v h="$1" -v f="$2" 'BEGIN { printf "%.0f%%", (f / h - 1) * 100 }'; }
if [ -z "$other" ]; then
  printf "%-12s %12s %12s %14s\n" connections "host req/s" "floor req/s" "host's own cost"
else
  printf "%-12s %12s %12s %14s %12s %14s\n" connections "host req/s" "floor req/s" "host's own cost" \
    "other req/s" "other's cost"
fi
for c in 1 8 64; do
  h=$(rps "$c" "$hport")
  f=$(rps "$c" "$fport")
  if [ -z "$other" ]; then
    printf "%-12s %12s %12s %14s\n" "$c" "$h" "$f" "$(cost "$h" "$f")"
  else
    o=$(rps "$c" "$oport")
    printf "%-12s %12s %12s %14s %12s %14s\n" "$c" "$h" "$f" "$(cost "$h" "$f")" "$o" "$(cost "$o" "$f")"
  fi
done
