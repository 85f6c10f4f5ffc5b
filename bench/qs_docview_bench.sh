#!/usr/bin/env bash
# The document view delivering a 5 MB text document with 2,000 hits
# through qsearch_host: MB/s of the view over ROUNDS requests, and the
# host's peak resident size (VmHWM, host and plug-in are one process)
# before and after them. The view reads the document in batches of 8,192
# bytes and writes as it reads, so the peak must stay within 2 MB of the
# idle host's (one results page served).
#   bash bench/qs_docview_bench.sh [BUILD_DIR] [ROUNDS] [CPU]   (build-rel, 20, 5)
# Run by hand on a Release build (targets qsearch_host, qsearch,
# bench_qs_docview_coll, zel_install_data); the host is pinned to CPU, the
# client to another one. Never part of the tests. mkcoll takes documents
# of at most 4 MiB: bench_qs_docview_coll indexes the one document as
# mkcoll would.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-rel}
rounds=${2:-20}
cpu=${3:-5}
install=$build/install
host=$install/bin/qsearch_host
plugin=$install/lib/qsearch.so
mkcoll=$build/bench/bench_qs_docview_coll
for f in "$host" "$plugin" "$mkcoll"; do
  [ -e "$f" ] || { echo "qs_docview_bench: $f is missing (build it first)" >&2; exit 2; }
done
py=/usr/bin/python3
tmp=$(mktemp -d)
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

mkdir -p "$tmp/tree"
# 2,000 lines of 2,500 bytes, one "apple" in each: 5,000,000 bytes.
$py - "$tmp/tree/long.txt" <<'EOF'
import sys
filler = "lorem ipsum dolor sit amet "
line = ("apple " + filler * 100)[:2499] + "\n"
with open(sys.argv[1], "w") as f:
    for _ in range(2000):
        f.write(line)
EOF
# mkcoll's style, with a word index batch that holds the whole document
# (about 830,000 words; the default batch of one document holds 16,384).
mkdir -p "$tmp/docstyle"
cp tools/docstyle/docstyle.* "$tmp/docstyle/"
printf '$control: 1\npolicy:\n{\n  mode: DEFAULT\n  {\n    instances_floor: 2000000\n    instances_ceiling: 2000000\n  }\n}\n$$\n' \
  >"$tmp/docstyle/docstyle.plc"
"$mkcoll" "$tmp/docs" "$tmp/docstyle" "$tmp/tree/long.txt" "The long document" "$install" || exit 1
sed -e "s|@ZELHOME@|$PWD/$install|g" -e "s|@TEMPLATES@|$PWD/$install/share/qsearch/templates|g" \
  -e "s|@DOCS@|$tmp/docs|g" server/demo/tarnlow.ini.in >"$tmp/tarnlow.ini"

taskset -c "$cpu" "$host" --listen 127.0.0.1:0 --plugin "$plugin" --param "configPath=$tmp/tarnlow.ini" \
  >"$tmp/host.out" 2>"$tmp/host.err" &
pid=$!
for _ in $(seq 100); do
  grep -q "listening on" "$tmp/host.out" 2>/dev/null && break
  sleep 0.1
done
port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$tmp/host.out" | head -1)
[ -n "$port" ] || { cat "$tmp/host.err" >&2; exit 1; }
hwm() { sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$pid/status"; }

client=$(( cpu == 6 ? 7 : 6 ))
taskset -c "$client" $py - "$port" "$rounds" "$pid" <<'EOF'
import http.client, sys, time
port, rounds, pid = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
def hwm():
    for l in open(f"/proc/{pid}/status"):
        if l.startswith("VmHWM:"):
            return int(l.split()[1])
def get(target):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    c.request("GET", target)
    r = c.getresponse()
    body = r.read()
    c.close()
    return r.status, body
status, body = get("/qsearch?Template=results.htm&QueryText=apple")
assert status == 200 and b"<h3>" not in body, body[:500]
idle = hwm()
view = "/qsearch?action=view&QueryZip=apple&DocOffset=1"
status, body = get(view)
assert status == 200, body[:500]
hits = body.count(b"<mark>apple</mark>")
if hits != 2000:
    sys.exit("qs_docview_bench: the view gave %d hits: %r" % (hits, body[:600]))
total, t0 = 0, time.perf_counter()
for _ in range(rounds):
    status, body = get(view)
    assert status == 200
    total += len(body)
secs = time.perf_counter() - t0
peak = hwm()
print(f"document view: {rounds} x {len(body)} bytes ({hits} hits) in {secs:.3f} s: "
      f"{total / secs / 1e6:.1f} MB/s, {secs / rounds * 1000:.1f} ms a document")
print(f"host VmHWM: idle {idle} kB, after {peak} kB ({(peak - idle) / 1024:.2f} MB more)")
EOF
