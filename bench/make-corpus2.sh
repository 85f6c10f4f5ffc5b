#!/usr/bin/env bash
# make-corpus2.sh - lays out the second benchmark corpus from Debian 12
# documentation packages that the public corpus (../shared/bench) does not
# use, so that speed is also measured on text the engine was not tuned on.
#
#   corpus2/ (under OUTDIR, default $BENCH_DIR or the current folder)
#       html/<package>/...   HTML pages as the packages install them (of
#                            apache2-doc, the English ones; of Django's
#                            manual, not its pages of highlighted source)
#       text/<package>/...   plain text: Perl's pod pages, git's AsciiDoc
#                            sources, Node's Markdown pages
#       man/<package>/...    manual pages rendered to plain text by groff
#                            (pages that only point at another page left out)
#   corpus2.manifest         package versions, one md5sum line per file and a
#                            digest of them, as make-corpus.sh writes it
#
# Usage (as root on Debian 12): [JOBS=3] bash bench/make-corpus2.sh [OUTDIR]
# Then the queries: python3 bench/draw-queries.py OUTDIR/corpus2 > queries2.txt
# Re-running deletes and rebuilds the corpus folder. Only files that the
# listed packages install are used, so the result depends only on their
# versions (and groff's for the manual pages), all written to the manifest.
set -euo pipefail
export LC_ALL=C
HERE=${1:-${BENCH_DIR:-$PWD}}
mkdir -p "$HERE"
HERE=$(cd "$HERE" && pwd)

HTML_PKGS="apache2-doc sqlite3-doc git-doc nodejs-doc debian-reference-en bash-doc cmake-doc python-django-doc"
TEXT_PKGS="perl-doc git-doc nodejs-doc"
MAN_PKGS="manpages manpages-dev libssl-doc tcl8.6-doc glibc-doc"
TOOL_PKGS="groff-base"
ALL_PKGS=$(echo $HTML_PKGS $TEXT_PKGS $MAN_PKGS | tr ' ' '\n' | sort -u | tr '\n' ' ')

need_pkgs() {  # installs the packages that are not installed yet
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
  done
  if ((${#missing[@]})); then
    [ -n "$(find /var/lib/apt/lists -maxdepth 1 -name '*Packages*' -mmin -1440 2>/dev/null | head -1)" ] ||
      apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
}

# The regular files of package $1 whose path matches ERE $2 (and not ERE $3).
pkg_files() {
  dpkg -L "$1" | grep -E "$2" | { if [ -n "$3" ]; then grep -Ev "$3"; else cat; fi; } |
    while IFS= read -r f; do if [ -f "$f" ] && [ ! -L "$f" ]; then printf '%s\n' "$f"; fi; done
}

# Copies the files of package $1 under folder $2 matching $3 (not $4) to
# $5/<path below $2>.
copy_pkg_files() {
  local pkg=$1 base=$2 keep=$3 drop=$4 dest=$5
  mkdir -p "$dest"
  pkg_files "$pkg" "^$base/.*($keep)" "$drop" | while IFS= read -r f; do printf '%s\0' "${f#"$base"/}"; done |
    (cd "$base" && xargs -0 -r cp -p --parents -t "$dest")
}

# Renders manual page $1 (gzipped) into $2/<section>/<page>.txt; a page
# that only includes another one (".so") is that page again, left out.
render_page() {
  local f=$1 dest=$2 sec page
  sec=$(basename "$(dirname "$f")")
  page=$(basename "$f" .gz)
  zcat "$f" | head -c 200 | grep -q '^\.so ' && return 0
  mkdir -p "$dest/$sec"
  zcat "$f" | groff -t -man -Tutf8 -P-cbou 2>/dev/null > "$dest/$sec/$page.txt" || true
  [ -s "$dest/$sec/$page.txt" ] || rm -f "$dest/$sec/$page.txt"
}
export -f render_page

# Renders the manual pages of package $1 into $2/<section>/<page>.txt.
render_man() {
  pkg_files "$1" '^/usr/share/man/man[^/]+/[^/]+\.gz$' '' | tr '\n' '\0' |
    xargs -0 -r -P "${JOBS:-3}" -I{} bash -c 'render_page "$1" "$2"' _ {} "$2"
}

manifest() {  # $1 = corpus folder, $2.. = packages used
  local dir=$1
  shift
  local out="$dir.manifest"
  (cd "$dir" && find . -type f -printf '%P\0' | sort -z | xargs -0 -r md5sum | sort -k2) > "$out.md5"
  (cd "$dir" && find . -type f -printf '%P\t%s\n' | sort) > "$out.size"
  {
    echo "# corpus: $(basename "$dir")  built: $(date -u +%Y-%m-%dT%H:%M:%SZ)"
    for p in "$@" $TOOL_PKGS; do echo "# package: $p $(dpkg-query -W -f='${Version}' "$p")"; done
    echo "# files: $(wc -l < "$out.size")  bytes: $(awk -F'\t' '{s+=$2} END{print s}' "$out.size")"
    for k in html text man; do
      [ -d "$dir/$k" ] && echo "# $k: files $(find "$dir/$k" -type f | wc -l) bytes $(find "$dir/$k" -type f -printf '%s\n' | awk '{s+=$1} END{print s+0}')"
    done
    echo "# digest (md5 of the md5sum list below): $(md5sum < "$out.md5" | cut -c1-32)"
    cat "$out.md5"
  } > "$out"
  rm -f "$out.md5" "$out.size"
  grep '^#' "$out"
}

build_corpus2() {
  local C="$HERE/corpus2"
  need_pkgs $ALL_PKGS $TOOL_PKGS
  rm -rf "$C"
  mkdir -p "$C/html" "$C/text" "$C/man"
  copy_pkg_files apache2-doc /usr/share/doc/apache2-doc/manual/en '\.html$' '' "$C/html/apache2"
  copy_pkg_files sqlite3-doc /usr/share/doc/sqlite3 '\.html$' '' "$C/html/sqlite3"
  copy_pkg_files git-doc /usr/share/doc/git-doc '\.html$' '' "$C/html/git"
  copy_pkg_files nodejs-doc /usr/share/doc/nodejs/api '\.html$' '/(all|index)\.html$' "$C/html/nodejs"
  copy_pkg_files debian-reference-en /usr/share/debian-reference '\.en\.html$' '' "$C/html/debian-reference"
  copy_pkg_files bash-doc /usr/share/doc/bash '\.html$' '' "$C/html/bash"
  copy_pkg_files cmake-doc /usr/share/doc/cmake-data/html '\.html$' '' "$C/html/cmake"
  copy_pkg_files python-django-doc /usr/share/doc/python-django-doc/html '\.html$' '/_modules/' "$C/html/django"
  copy_pkg_files perl-doc /usr/share/perl '\.pod$' '' "$C/text/perl"
  copy_pkg_files git-doc /usr/share/doc/git-doc '\.txt$' '' "$C/text/git"
  copy_pkg_files nodejs-doc /usr/share/doc/nodejs/api '\.md$' '' "$C/text/nodejs"
  for p in $MAN_PKGS; do render_man "$p" "$C/man/$p"; done
  find "$C" -type d -empty -delete
  manifest "$C" $ALL_PKGS
}

build_corpus2
