#!/usr/bin/env bash
# Builds everything and runs every test, in one build (build-check) with AddressSanitizer
# and UndefinedBehaviorSanitizer, so that every test also checks memory and undefined
# behaviour; only the window's tests run in the release build. Unity batches keep the
# sanitized build's time within reach of two cores.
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
bash scripts/test-session.sh ctest --test-dir "$build" -LE '^shell$' --output-on-failure -j2 --timeout 600

# The window's tests (label shell) run in the release build that the run command uses: under
# ASan the tray's library (libayatana-appindicator3) crashes reading past an allocation of its
# own, in one of its GLib callbacks with none of our frames on the stack.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_UNITY_BUILD=ON >/dev/null
cmake --build build --target shell_test
bash scripts/test-session.sh ctest --test-dir build -L '^shell$' --output-on-failure --timeout 600
