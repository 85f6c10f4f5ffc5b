#!/usr/bin/env bash
# Query results kept byte for byte: searches every query of a query file
# over a collection with `zelbench results` (ids, scores, order and counts)
# and compares the dump with a baseline made the same way.
#   bash bench/results-check.sh ZELBENCH DBDIR QUERYFILE BASELINE
# With no BASELINE file yet, writes it (run that with the code before a
# change); after, exits 0 when the results are the same, else 1 with the
# first differences.
set -euo pipefail
if [ $# -ne 4 ]; then
  echo "usage: bash bench/results-check.sh ZELBENCH DBDIR QUERYFILE BASELINE" >&2
  exit 2
fi
bench=$1 db=$2 queries=$3 baseline=$4
if [ ! -e "$baseline" ]; then
  "$bench" results "$db" "$queries" "$baseline"
  echo "baseline written: $baseline ($(grep -c '^found' "$baseline") queries)"
  exit 0
fi
now=$(mktemp)
trap 'rm -f "$now"' EXIT
"$bench" results "$db" "$queries" "$now"
if cmp -s "$baseline" "$now"; then
  echo "same results: $(grep -c '^found' "$now") queries, $(wc -l <"$now") lines"
  exit 0
fi
echo "results differ from $baseline:" >&2
diff "$baseline" "$now" | head -20 >&2
exit 1
