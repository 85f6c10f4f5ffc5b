#!/usr/bin/env bash
# Serves the search plug-in's demo in the foreground: the collection
# build/demo/docs (made as scripts/run.sh makes it when it is missing, and
# finished when its making was cut short), searched and viewed through
# qsearch_host on 127.0.0.1 (port 8080, or QS_PORT) with the demo's
# templates. Ctrl-C stops it.
#
#   bash scripts/serve.sh [TREE...]
set -euo pipefail
# The trees as named where the script was started: the cd below would read
# a relative name from the checkout instead.
trees=()
for t in "$@"; do
  [[ $t == /* ]] || t=$PWD/$t
  trees+=("$t")
done
cd "$(dirname "$0")/.."
root=$(pwd)
bin=build/install/bin
coll=build/demo/docs
port=${QS_PORT:-8080}
if [ ! -x "$bin/qsearch_host" ] || [ ! -f build/install/lib/qsearch.so ] || [ ! -x "$bin/mkcoll" ]; then
  bash scripts/deps.sh
  [ -f build/CMakeCache.txt ] || cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
# Built every time (a second when nothing changed): programs left from an
# older checkout would serve without the changes made since.
cmake --build build -j "$(nproc)" --target qsearch_host qsearch mkcoll zel_install_data
# A collection whose making was cut short (Ctrl-C) still has its bulk file
# beside it: mkcoll finishes it before it is served.
if [ ! -d "$coll" ] || [ -e "$coll.bulk" ]; then
  ((${#trees[@]})) || trees=(/usr/share/common-licenses /usr/share/doc)
  mkdir -p build/demo
  if [ -d "$coll" ]; then
    echo "== Finishing the collection $coll"
  else
    rm -rf "$coll.bulk"
    echo "== Making the collection $coll from ${trees[*]}"
  fi
  # Exit status 3: the collection was made, but mkcoll named documents it
  # could not index; it is served with the others.
  status=0
  "$bin/mkcoll" "$coll" tools/docstyle "${trees[@]}" || status=$?
  if ((status != 0 && status != 3)); then exit "$status"; fi
fi
ini=build/demo/tarnlow.ini
sed -e "s|@ZELHOME@|$root/build/install|" -e "s|@TEMPLATES@|$root/build/install/share/qsearch/templates|" \
  -e "s|@DOCS@|$root/$coll|" server/demo/tarnlow.ini.in > "$ini.tmp"
mv "$ini.tmp" "$ini"
echo "== Search server: open http://127.0.0.1:$port/qsearch?Template=search.htm   (Ctrl-C stops it)"
# The demo's pages are UTF-8, and so is what their form sends: pages
# without a head of their own (error blocks) are sent as UTF-8 too.
exec "$bin/qsearch_host" --listen "127.0.0.1:$port" --plugin build/install/lib/qsearch.so \
  --param "configPath=$root/$ini" --charset utf-8
