#!/usr/bin/env bash
# Load run of the search server: qsearch_host (Sessions 8) with the demo's
# configuration over a collection, then wrk with CONNECTIONS connections for
# SECONDS seconds through bench/qsearch_load.lua (searches, result pages 1-3
# and document views). Prints requests/s, p50, p95, every error count and
# the host's resident size (VmHWM, VmRSS, and VmRSS split into RssAnon and
# RssFile, the mapped collection's pages: idle, then 2 s after each run);
# exits 1 unless every error count is 0 and the host, stopped with SIGTERM
# at the end, exits 0.
#
#   bash scripts/load.sh [CONNECTIONS [SECONDS [COLLECTION]]]
#
# CONNECTIONS 500, SECONDS 60, COLLECTION build/demo/docs (made by
# scripts/run.sh or scripts/serve.sh). QS_LOAD_WORDS picks the words;
# QS_LOAD_RUNS=N runs wrk N times against the same host (the peak resident
# size after the second run shows whether it grows).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
conns=${1:-500}
secs=${2:-60}
coll=${3:-build/demo/docs}
runs=${QS_LOAD_RUNS:-1}
threads=$((conns < 2 ? conns : 2))  # wrk wants a connection per thread at least
bin=${QS_INSTALL:-build/install}
case "$coll" in /*) ;; *) coll="$root/$coll" ;; esac
case "$bin" in /*) ;; *) bin="$root/$bin" ;; esac
[ -d "$coll" ] || { echo "load.sh: no collection $coll (bash scripts/serve.sh makes build/demo/docs)" >&2; exit 1; }
command -v wrk >/dev/null || { echo "load.sh: wrk is missing (bash scripts/deps.sh)" >&2; exit 1; }
work=$(mktemp -d /tmp/qsload.XXXXXX)
host_pid=
cleanup() {
  if [ -n "$host_pid" ]; then kill "$host_pid" 2>/dev/null || true; wait "$host_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
sed -e "s|@ZELHOME@|$bin|" -e "s|@TEMPLATES@|$bin/share/qsearch/templates|" -e "s|@DOCS@|$coll|" \
  -e "s|^Sessions=.*|Sessions=8|" server/demo/tarnlow.ini.in > "$work/tarnlow.ini"
pin_host=() pin_wrk=()
if command -v taskset >/dev/null && [ "$(nproc)" -ge 8 ]; then pin_host=(taskset -c 2-5) pin_wrk=(taskset -c 6-7); fi
mkfifo "$work/out"
# Every wrk connection comes from 127.0.0.1: the host's limit of
# connections per client address is raised to let them all in.
"${pin_host[@]}" "$bin/bin/qsearch_host" --listen 127.0.0.1:0 --plugin "$bin/lib/qsearch.so" \
  --per-address $((conns + 16 > 1000 ? 1000 : conns + 16)) \
  --param "configPath=$work/tarnlow.ini" > "$work/out" 2> "$work/host.err" &
host_pid=$!
read -r -t 30 first < "$work/out" || true
port=${first##*:}
[ -n "$port" ] && [ "$port" != "$first" ] || { echo "load.sh: the host did not start: $(cat "$work/host.err")" >&2; exit 1; }
peak() { grep -E '^(VmHWM|VmRSS|RssAnon|RssFile)' "/proc/$host_pid/status" | tr -s ' \t' ' ' | paste -sd ','; }
# Says how the host ended (its status, or the signal that ended it) and
# shows the end of its standard error.
host_gone() {
  local rc=0 how
  wait "$host_pid" || rc=$?
  host_pid=
  how="status $rc"
  ((rc > 128)) && how="signal SIG$(kill -l $((rc - 128)) 2>/dev/null || echo $((rc - 128)))"
  echo "load.sh: the host ended $1 with $how; the end of its standard error:" >&2
  tail -n 40 "$work/host.err" >&2
  exit 1
}
echo "host peak and current resident size, idle: $(peak)"
passed=yes
for ((run = 1; run <= runs; run++)); do
  echo "== wrk: $conns connections, $secs s, http://127.0.0.1:$port/qsearch"
  "${pin_wrk[@]}" wrk -t"$threads" -c"$conns" -d"${secs}s" --timeout 10s --latency -s bench/qsearch_load.lua \
    "http://127.0.0.1:$port/qsearch" | tee "$work/wrk.out"
  grep -q "^load: passed" "$work/wrk.out" || passed=no
  kill -0 "$host_pid" 2>/dev/null || host_gone "during run $run"
  sleep 2  # the connections of the run close
  echo "host peak and current resident size after run $run: $(peak)"
done
kill -TERM "$host_pid"
rc=0
wait "$host_pid" || rc=$?
host_pid=
[ "$rc" = 0 ] || { echo "load.sh: the host exited $rc on SIGTERM; the end of its standard error:" >&2
                   tail -n 40 "$work/host.err" >&2; exit 1; }
[ "$passed" = yes ]
