#!/usr/bin/env bash
# ThreadSanitizer run of the tests that cross threads the most (frp, tunnels, the Service).
# Not part of CI, which has no time left for a third full build; run it after changing
# how work moves between threads.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_UNITY_BUILD=ON "${launcher[@]}" \
  -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" -DCMAKE_CXX_FLAGS="-fsanitize=thread -Wno-tsan" \
  -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread >/dev/null
cmake --build build-tsan -j2 --target frp_test tunnel_test app_test
# Debian's cpp-httplib (the stand-in service's server) is not instrumented, so what it does
# between its own threads cannot be judged; reports from inside it are suppressed.
TSAN_OPTIONS="suppressions=$PWD/scripts/tsan.supp halt_on_error=1" \
  bash scripts/test-session.sh ctest --test-dir build-tsan -L '^(frp|tunnel|app)$' -j2 --output-on-failure
