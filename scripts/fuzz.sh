#!/usr/bin/env bash
# Fuzzes one harness with libFuzzer: scripts/fuzz.sh TARGET [SECONDS] [-- LIBFUZZER-OPTIONS...]
#
# TARGET is the name of a harness fuzz/TARGET.cpp; SECONDS (default 300) is
# the run's length. The harnesses and every engine library are built with
# clang, libFuzzer, AddressSanitizer and UBSan into build-fuzz/ (FUZZ_BUILD
# overrides). The run starts from fuzz/corpus/TARGET/ and the regressions;
# the inputs it finds that add coverage go to build-fuzz/corpus/TARGET/ (the
# seeds in the tree stay small), and every input that fails is written to
# fuzz/regressions/TARGET/, where the normal build's replay test picks it up.
# Installs clang and its libFuzzer runtime with apt-get when they are missing.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

if [ $# -lt 1 ]; then
  echo "usage: scripts/fuzz.sh TARGET [SECONDS] [-- LIBFUZZER-OPTIONS...]" >&2
  echo "targets: $(cd fuzz && ls *.cpp 2>/dev/null | sed 's/\.cpp$//' | tr '\n' ' ')" >&2
  exit 2
fi
target=$1; shift
seconds=300
if [ $# -gt 0 ] && [ "$1" != "--" ]; then seconds=$1; shift; fi
[ "${1:-}" = "--" ] && shift
if [ ! -f "fuzz/$target.cpp" ]; then
  echo "no harness fuzz/$target.cpp" >&2
  exit 2
fi

# clang with libFuzzer: try a one-line harness; install when that fails.
probe() {
  local dir
  dir=$(mktemp -d)
  printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' >"$dir/p.cpp"
  clang++ -fsanitize=fuzzer,address,undefined "$dir/p.cpp" -o "$dir/p" >/dev/null 2>&1
  local rc=$?
  rm -rf "$dir"
  return $rc
}
if ! command -v clang++ >/dev/null 2>&1 || ! probe; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo -n"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq clang libclang-rt-dev
  probe || { echo "clang cannot build a libFuzzer program here" >&2; exit 1; }
fi
bash scripts/deps.sh

build=${FUZZ_BUILD:-$root/build-fuzz}
if [ ! -f "$build/build.ninja" ]; then
  CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DZEL_SANITIZE=ON -DZEL_FUZZ=ON -DZEL_TESTS=OFF -DZEL_BENCH=OFF >/dev/null
fi
cmake --build "$build" -j "${FUZZ_JOBS:-4}" --target "fuzz_$target"

corpus=$build/corpus/$target
regressions=$root/fuzz/regressions/$target
mkdir -p "$corpus" "$regressions"
seeds=()
for d in "$root/fuzz/corpus/$target" "$regressions"; do
  [ -d "$d" ] && seeds+=("$d")
done

# libFuzzer writes a failing input as crash-*, leak-*, timeout-* or oom-*
# into -artifact_prefix; the run stops at the first one. A slow-unit-* file
# is written only for an input that takes as long as the timeout: on a
# shared machine a ten-second input mostly means a busy machine.
cd "$build"
set +e
"$build/fuzz/fuzz_$target" -max_total_time="$seconds" -artifact_prefix="$regressions/" \
  -timeout=25 -report_slow_units=25 -rss_limit_mb=2048 -print_final_stats=1 "$@" "$corpus" "${seeds[@]}"
rc=$?
set -e
if [ $rc -ne 0 ]; then
  echo "fuzz_$target failed (exit $rc): the input is in fuzz/regressions/$target/" >&2
fi
exit $rc
