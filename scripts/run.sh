#!/usr/bin/env bash
# Builds and runs the agent. Without a configured service (no SALDEX_URL in the
# environment or a .env file) it runs against the local stand-in service.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build
exec build/saldex-agent "$@"
