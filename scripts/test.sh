#!/usr/bin/env bash
# Builds everything and runs every test. With --sanitize: a separate build with
# AddressSanitizer + UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

build=build
args=(-DCMAKE_BUILD_TYPE=Release)
exclude=()
if [[ "${1:-}" == "--sanitize" ]]; then
  build=build-asan
  # The window's tests run GTK and WebKit, whose per-process objects LeakSanitizer reports;
  # their suppressions are not yet proven, so the window is tested in the release build.
  exclude=(-LE '^shell$')
  args=(-DCMAKE_BUILD_TYPE=Debug -DSALDEX_SANITIZE=ON -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g")
fi

if [[ "$build" == build ]]; then
  # The front-end: types, unit tests and the bundle the agent embeds.
  (cd frontend && npm ci --no-audit --no-fund --loglevel=error && npx vue-tsc --noEmit && npx vitest run && npx vite build)
fi

cmake -S . -B "$build" -G Ninja "${args[@]}" >/dev/null
cmake --build "$build"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
bash scripts/test-session.sh ctest --test-dir "$build" "${exclude[@]}" --output-on-failure -j2 --timeout 600
