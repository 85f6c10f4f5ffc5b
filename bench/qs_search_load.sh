#!/usr/bin/env bash
# Searches through the search server beside the engine's own query time,
# in one run: the public corpus made into a collection by zelbench, the
# one-word queries of the query file ("word" and "rare"), then
#   - zelbench's query time for those queries (a search of 10 results with
#     one field each, through the public interface);
#   - qsearch_host with the demo's configuration over that collection,
#     Sessions 1, 4 and 8, each under wrk with 1 and 8 keep-alive
#     connections rotating over the same words (results page, ResultCount
#     10): requests/s, p50 and p95;
#   - the host's resident size before and after each of three runs that
#     follow a warm-up, at ResultCount 10 and 100: the growth per request
#     (flat is 0 once the allocator has what it needs).
# The host runs pinned to vCPU 6 and wrk to vCPU 7, so the plug-in's time
# per search compares with zelbench's (pinned to vCPU 6 as well).
#
#   bash bench/qs_search_load.sh CORPUS [BUILD_DIR [QUERIES [SECONDS]]]
#
# CORPUS is the corpus-public folder (../shared/bench/make-corpus.sh);
# BUILD_DIR build-rel (targets qsearch_host qsearch zelbench
# zel_install_data); QUERIES ../shared/bench/queries-public.txt; SECONDS 5.
# Run by hand on a quiet machine; never part of the tests.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
corpus=${1:?usage: qs_search_load.sh CORPUS [BUILD_DIR [QUERIES [SECONDS]]]}
build=${2:-build-rel}
queries=${3:-../shared/bench/queries-public.txt}
secs=${4:-5}
case "$build" in /*) ;; *) build="$root/$build" ;; esac
bin=$build/install
for f in "$bin/bin/qsearch_host" "$bin/lib/qsearch.so" "$build/bench/zelbench" "$bin/share/qsearch/templates/results.htm"; do
  [ -e "$f" ] || { echo "qs_search_load: $f is missing (build it first)" >&2; exit 2; }
done
command -v wrk >/dev/null || { echo "qs_search_load: wrk is missing (scripts/deps.sh)" >&2; exit 2; }
pin_host=() pin_wrk=()
if command -v taskset >/dev/null && [ "$(nproc)" -ge 8 ]; then pin_host=(taskset -c 6) pin_wrk=(taskset -c 7); fi
work=$(mktemp -d /tmp/qssearch.XXXXXX)
host_pid=
stop_host() {
  if [ -n "$host_pid" ]; then kill "$host_pid" 2>/dev/null || true; wait "$host_pid" 2>/dev/null || true; fi
  host_pid=
}
trap 'stop_host; rm -rf "$work"' EXIT

awk -F'\t' '$1 == "word" || $1 == "rare"' "$queries" > "$work/words.txt"
echo "== $(wc -l < "$work/words.txt") one-word queries; collection from $corpus"
"${pin_host[@]}" "$build/bench/zelbench" index "$work/db" "$corpus" | tr '\n' ' '
echo
"${pin_host[@]}" "$build/bench/zelbench" query "$work/db" "$work/words.txt" 5 top10 "$work/q.tsv" > "$work/engine.out"
echo "engine (zelbench query, 10 results): p50 $(sed -n 's/^p50_ms\t//p' "$work/engine.out") ms," \
  "p95 $(sed -n 's/^p95_ms\t//p' "$work/engine.out") ms"

# The words for wrk, one request path each.
cut -f2 "$work/words.txt" > "$work/wordlist"
cat > "$work/search.lua" <<'EOF'
local words = {}
for w in io.lines(os.getenv("QS_WORDS")) do table.insert(words, w) end
local count = os.getenv("QS_COUNT") or "10"
local n = 0
request = function()
  n = n + 1
  return wrk.format("GET", "/qsearch?Template=results.htm&ResultCount=" .. count ..
                           "&QueryText=" .. words[(n % #words) + 1])
end
local bad = 0
response = function(status, headers, body)
  if status ~= 200 or string.find(body, "<h3>", 1, true) then bad = bad + 1 end
end
local threads = {}
function setup(thread) table.insert(threads, thread) end
function done(summary, latency, requests)
  local b = 0
  for _, t in ipairs(threads) do b = b + (t:get("bad") or 0) end
  local e = summary.errors
  io.write(string.format("%.0f %.3f %.3f %d %d\n", summary.requests / (summary.duration / 1e6),
                         latency:percentile(50) / 1000, latency:percentile(95) / 1000,
                         summary.requests, e.connect + e.read + e.write + e.status + e.timeout + b))
end
EOF

start_host() {
  sed -e "s|@ZELHOME@|$bin|" -e "s|@TEMPLATES@|$bin/share/qsearch/templates|" -e "s|@DOCS@|$work/db|" \
    -e "s|^Sessions=.*|Sessions=$1|" server/demo/tarnlow.ini.in > "$work/tarnlow.ini"
  rm -f "$work/out"
  mkfifo "$work/out"
  "${pin_host[@]}" "$bin/bin/qsearch_host" --listen 127.0.0.1:0 --plugin "$bin/lib/qsearch.so" \
    --param "configPath=$work/tarnlow.ini" > "$work/out" 2> "$work/host.err" &
  host_pid=$!
  local first=
  read -r -t 30 first < "$work/out" || true
  port=${first##*:}
  [ -n "$port" ] && [ "$port" != "$first" ] || { echo "qs_search_load: the host did not start: $(cat "$work/host.err")" >&2; exit 1; }
}

# wrk CONNECTIONS COUNT: "req/s p50 p95 requests errors".
load() {
  QS_WORDS="$work/wordlist" QS_COUNT=$2 "${pin_wrk[@]}" wrk -t1 -c"$1" -d"${secs}s" --timeout 10s --latency \
    -s "$work/search.lua" "http://127.0.0.1:$port/qsearch" | tail -1
}

rss() { sed -n 's/^VmRSS:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$host_pid/status"; }

printf "%-9s %-12s %10s %9s %9s %7s\n" sessions connections "req/s" "p50 ms" "p95 ms" errors
for s in 1 4 8; do
  start_host "$s"
  load 1 10 > /dev/null  # warm-up: every slot's session made, pages cached
  for c in 1 8; do
    read -r r p50 p95 n err <<< "$(load "$c" 10)"
    printf "%-9s %-12s %10s %9s %9s %7s\n" "$s" "$c" "$r" "$p50" "$p95" "$err"
  done
  stop_host
done

echo "== resident size of the host (Sessions 4, 8 connections)"
for count in 10 100; do
  start_host 4
  load 8 "$count" > /dev/null
  for run in 1 2 3; do
    before=$(rss)
    read -r r p50 p95 n err <<< "$(load 8 "$count")"
    after=$(rss)
    awk -v c="$count" -v b="$before" -v a="$after" -v n="$n" -v run="$run" 'BEGIN {
      printf "ResultCount %-4s run %d: %8d kB, then %8d kB after %d requests: %+.1f bytes per request\n",
             c, run, b, a, n, (a - b) * 1024 / n }'
  done
  stop_host
done
