#!/usr/bin/env bash
# Indexing on several processes, in one command: `zelbench index -j N` at
# N = 1, 2, 4 and 8 beside SQLite FTS5 and Xapian (one writer each, the
# reference peers' programs) over the public corpus at 1x and the second
# corpus at 4x; one table a corpus, and the load average before and after
# each corpus (the machine's other work moves every figure).
#
#   bash bench/parallel.sh [BUILD [BENCH_ROOT]]
#     BUILD       the release tree holding bench/zelbench (default build-rel)
#     BENCH_ROOT  the folder holding corpus-public and corpus2 (default
#                 /work/bench; make them with ../shared/bench/make-corpus.sh
#                 and bench/make-corpus2.sh)
#   JOBS="1 2 4 8"  the process counts; ROUNDS=1 rounds of everything
#
# The 4x corpus is four hard-linked copies of corpus2 under
# $BENCH_WORK/corpus2-4x (default /tmp/zel-bench-work), made once. The
# peers' programs are those peers.sh builds into $BENCH_WORK/bin; when they
# are missing, peers.sh is run once on the public corpus to build them (it
# installs what they need). Nothing is pinned: `zelbench index -j N` starts
# N processes, and the peers write from one. Columns: seconds (wall, the
# whole index command), documents a second, MB of input a second, the
# speed as a multiple of -j 1's, of FTS5's and of Xapian's, and the
# largest resident size of any one process (MB).
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/.." && pwd)
BUILD=${1:-$ROOT/build-rel}
BENCH_ROOT=${2:-/work/bench}
W=${BENCH_WORK:-/tmp/zel-bench-work}
JOBS=${JOBS:-1 2 4 8}
ROUNDS=${ROUNDS:-1}
ZB=$BUILD/bench/zelbench
PEERS=$ROOT/../shared/bench/peers.sh
export LC_ALL=C

[ -x "$ZB" ] || { echo "no $ZB (cmake --build $BUILD --target zelbench)" >&2; exit 2; }
for c in corpus-public corpus2; do
  [ -d "$BENCH_ROOT/$c" ] || { echo "no corpus at $BENCH_ROOT/$c" >&2; exit 2; }
done
mkdir -p "$W"
if [ ! -x "$W/bin/fts5-bench" ] || [ ! -x "$W/bin/xapian-bench" ]; then
  [ -f "$PEERS" ] || { echo "no peers' programs in $W/bin and no $PEERS" >&2; exit 2; }
  BENCH_WORK=$W bash "$PEERS" "$BENCH_ROOT/corpus-public" >/dev/null
fi
four="$W/corpus2-4x"
if [ ! -d "$four" ]; then
  mkdir -p "$four.tmp"
  for k in 1 2 3 4; do cp -al "$BENCH_ROOT/corpus2" "$four.tmp/copy$k"; done
  mv "$four.tmp" "$four"
fi

load() { cut -d' ' -f1-3 /proc/loadavg; }
# Runs "$@" under /usr/bin/time; prints wall seconds and peak RSS in MB.
timed() {
  local out=$1
  shift
  /usr/bin/time -f '%e %M' -o "$W/par.time" "$@" >"$out" 2>"$out.err" || {
    echo "failed: $* (see $out.err)" >&2
    exit 1
  }
  awk '{printf "%s %.0f", $1, $2 / 1024}' "$W/par.time"
}

one() {  # name corpus
  local name=$1 corpus=$2
  local docs bytes
  docs=$(find "$corpus" -type f | wc -l)
  bytes=$(find "$corpus" -type f -printf '%s\n' | awk '{s += $1} END {print s + 0}')
  find "$corpus" -type f -print0 | xargs -0 cat >/dev/null  # the page cache warm
  echo "== $name: $docs files, $bytes bytes; load average $(load)"
  local fts xap base="" t
  rm -rf "$W/par-fts5.db" "$W/par-xapian.db"
  local res fts_rss xap_rss rss
  res=$(timed "$W/par-fts5.out" "$W/bin/fts5-bench" index "$W/par-fts5.db" "$corpus")
  read -r fts fts_rss <<<"$res"
  res=$(timed "$W/par-xapian.out" "$W/bin/xapian-bench" index "$W/par-xapian.db" "$corpus")
  read -r xap xap_rss <<<"$res"
  printf '%-10s %8s %9s %8s %7s %7s %7s %7s\n' run seconds docs/s MB/s x-j1 x-fts5 x-xapian rss_MB
  row() {  # label seconds rss
    local s=$2
    [ -z "$base" ] && base=$s
    awk -v l="$1" -v s="$s" -v d="$docs" -v b="$bytes" -v j1="$base" -v f="$fts" -v x="$xap" -v r="$3" \
      'BEGIN {printf "%-10s %8.2f %9.0f %8.1f %7.2f %7.2f %7.2f %7s\n", l, s, d / s, b / s / 1e6, j1 / s, f / s, x / s, r}'
  }
  for j in $JOBS; do
    rm -rf "$W/par-zel.db"
    res=$(timed "$W/par-zel.out" "$ZB" index -j "$j" "$W/par-zel.db" "$corpus")
    read -r t rss <<<"$res"
    grep -q "^docs	$docs\$" "$W/par-zel.out" || { echo "zelbench -j $j indexed $(grep docs "$W/par-zel.out")" >&2; exit 1; }
    row "zel -j $j" "$t" "$rss"
  done
  base=""
  printf '%-10s %8.2f %9.0f %8.1f %7s %7s %7s %7s\n' fts5 "$fts" "$(awk -v d="$docs" -v s="$fts" 'BEGIN {print d / s}')" \
    "$(awk -v b="$bytes" -v s="$fts" 'BEGIN {print b / s / 1e6}')" - 1.00 - "$fts_rss"
  printf '%-10s %8.2f %9.0f %8.1f %7s %7s %7s %7s\n' xapian "$xap" "$(awk -v d="$docs" -v s="$xap" 'BEGIN {print d / s}')" \
    "$(awk -v b="$bytes" -v s="$xap" 'BEGIN {print b / s / 1e6}')" - - 1.00 "$xap_rss"
  echo "   load average after: $(load)"
  rm -rf "$W/par-zel.db" "$W/par-fts5.db" "$W/par-xapian.db"
}

echo "zelbench index -j N beside the peers, $(nproc) processors, $(date -u '+%Y-%m-%d %H:%M UTC')"
for ((r = 1; r <= ROUNDS; r++)); do
  one "public 1x" "$BENCH_ROOT/corpus-public"
  one "second 4x" "$four"
done
