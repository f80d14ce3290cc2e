#!/usr/bin/env bash
# Builds everything and runs every test, in one build (build-check) with AddressSanitizer
# and UndefinedBehaviorSanitizer, so that every test also checks memory and undefined
# behaviour. Unity batches keep the sanitized build's time within reach of two cores.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

# The front-end: types, unit tests and the bundle the agent embeds.
(cd frontend && npm ci --no-audit --no-fund --loglevel=error && npx vue-tsc --noEmit && npx vitest run && npx vite build)

build=build-check
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSALDEX_SANITIZE=ON -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
  -DCMAKE_UNITY_BUILD=ON "${launcher[@]}" >/dev/null
cmake --build "$build"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
bash scripts/test-session.sh ctest --test-dir "$build" --output-on-failure -j2 --timeout 600
