#!/usr/bin/env bash
# The median time per query kind of a zelbench (or peer) OUT.tsv, and with
# a second file, its median beside the first's and their ratio:
#   bash bench/kinds.sh A.tsv [B.tsv]
# (columns: idx kind words count count_reported ms_median ...)
set -euo pipefail
if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "usage: bash bench/kinds.sh A.tsv [B.tsv]" >&2
  exit 2
fi
medians() {
  awk -F'\t' 'NR > 1 { print $2 "\t" $6 }' "$1" | sort -t$'\t' -k1,1 -k2,2g |
    awk -F'\t' '{ v[$1] = v[$1] " " $2; n[$1]++ }
      END { for (k in v) { split(substr(v[k], 2), a, " "); m = n[k];
              med = (m % 2) ? a[(m + 1) / 2] : (a[m / 2] + a[m / 2 + 1]) / 2;
              printf "%s\t%.3f\n", k, med } }' | sort
}
if [ $# -eq 1 ]; then
  printf "kind\tms\n"
  medians "$1"
else
  printf "kind\tA_ms\tB_ms\tA/B\n"
  join -t$'\t' <(medians "$1") <(medians "$2") |
    awk -F'\t' '{ printf "%s\t%.3f\t%.3f\t%.2f\n", $1, $2, $3, ($3 > 0 ? $2 / $3 : 0) }'
fi
