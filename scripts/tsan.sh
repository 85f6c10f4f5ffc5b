#!/usr/bin/env bash
# Builds the tree with ThreadSanitizer in build-tsan and runs the web
# plug-in's tests (labels server and tpl) and the public interface's thread
# test there: their concurrency tests (request threads on one kernel
# record, the host's connections, sixteen threads on the public calls) must
# be free of data races. Run by hand; not part of scripts/test.sh.
#   bash scripts/tsan.sh [-j N]
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
if [ "${1:-}" = "-j" ] && [ -n "${2:-}" ]; then jobs=$2; fi
bash scripts/deps.sh
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZEL_TSAN=ON "${launcher[@]}"
cmake --build build-tsan -j "$jobs"
cd build-tsan
# halt_on_error: a race fails the test that shows it.
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}" \
  ctest -L 'server|tpl' --output-on-failure -j "$jobs" --timeout 300
# The public interface's thread test (label api): sessions of one instance,
# and one instance each, on sixteen threads.
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}" \
  ctest -R '^Threads\.' --output-on-failure --timeout 900
