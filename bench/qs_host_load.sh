#!/usr/bin/env bash
# Requests per second of qsearch_host over the echo plug-in beside a plain
# libmicrohttpd server that answers the same bytes (bench_qs_mhd_floor), at
# 1, 8 and 64 keep-alive connections (wrk, "/qsearch?a=1"). The host's own
# cost per request is its time per request minus the floor's, as a share of
# the floor's.
#   bash bench/qs_host_load.sh [BUILD_DIR] [SECONDS]   (build-rel, 5)
# Run by hand on a Release build (targets qsearch_host, qsearch_echo,
# bench_qs_mhd_floor); never part of the tests.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-rel}
secs=${2:-5}
host=$build/install/bin/qsearch_host
plugin=$build/tests/server/qsearch_echo.so
floor=$build/bench/bench_qs_mhd_floor
for f in "$host" "$plugin" "$floor"; do
  [ -e "$f" ] || { echo "qs_host_load: $f is missing (build it first)" >&2; exit 2; }
done
command -v wrk >/dev/null || { echo "qs_host_load: wrk is missing (scripts/deps.sh)" >&2; exit 2; }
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
  "$@" >"$out" 2>"$out.err" &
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

rps() {
  local conns=$1 port=$2 threads=4
  [ "$conns" -lt 4 ] && threads=$conns
  wrk -t"$threads" -c"$conns" -d"${secs}s" "http://127.0.0.1:$port/qsearch?a=1" |
    sed -n 's/^Requests\/sec: *\([0-9.]*\).*/\1/p'
}
printf "%-12s %12s %12s %14s\n" connections "host req/s" "floor req/s" "host's own cost"
for c in 1 8 64; do
  h=$(rps "$c" "$hport")
  f=$(rps "$c" "$fport")
  cost=$(awk -v h="$h" -v f="$f" 'BEGIN { printf "%.0f%%", (f / h - 1) * 100 }')
  printf "%-12s %12s %12s %14s\n" "$c" "$h" "$f" "$cost"
done
