#!/usr/bin/env bash
# Installs what is needed, builds a release tree and runs the main job: a
# collection made from a tree of documents through the engine's work
# machinery, then searched with the terminal client zelcmd.
#
#   bash scripts/run.sh [TREE...]
#
# TREE defaults to /usr/share/common-licenses and /usr/share/doc (their
# plain-text and HTML files). The collection is build/demo/docs, made
# afresh on every run; afterwards `build/install/bin/zelcmd build/demo/docs`
# searches it interactively.
set -euo pipefail
# The trees as named where the script was started: the cd below would read
# a relative name from the checkout instead.
trees=()
for t in "$@"; do
  [[ $t == /* ]] || t=$PWD/$t
  trees+=("$t")
done
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
# Only what the main job runs: the two programs and the install tree's
# data (message catalogue, database templates, character map). Tests and
# benchmarks are built by scripts/test.sh.
cmake --build build -j "$(nproc)" --target mkcoll zelcmd zel_install_data

bin=build/install/bin
coll=build/demo/docs
((${#trees[@]})) || trees=(/usr/share/common-licenses /usr/share/doc)
mkdir -p build/demo
rm -rf "$coll" "$coll.bulk"
echo "== Making the collection $coll from ${trees[*]}"
# Exit status 3: the collection was made, but mkcoll named documents it
# could not index; the search goes on over the others.
status=0
"$bin/mkcoll" "$coll" tools/docstyle "${trees[@]}" || status=$?
if ((status != 0 && status != 3)); then exit "$status"; fi

query=${ZEL_DEMO_QUERY:-"free software license"}
echo "== zelcmd: search $query, list the ranked results, view the first document"
# The view pauses after each page; the "q" after it stops the document at
# its first pause (a shorter document ends by itself, and "q" quits).
printf 'search %s\nresults\nfields TITLE 50 SCORE 5\nresults\nview 1\nq\nquit\n' "$query" |
  TERM=dumb "$bin/zelcmd" -expert "$coll"
echo
echo "== Search it yourself: $bin/zelcmd $coll   (type 'help'; 'quit' or Ctrl-D leaves)"
