#!/usr/bin/env bash
# Builds and runs the agent. Without a configured service (no SALDEX_URL in the
# environment or in a .env file beside the program or in this folder) it starts
# the local stand-in service with demo data and points the agent at it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build >&2

configured() {
  [[ -n "${SALDEX_URL// /}" ]] && return 0
  grep -qsE '^[[:space:]]*SALDEX_URL[[:space:]]*=[[:space:]]*[^[:space:]"'\'']' build/.env .env
}

if ! configured; then
  coproc STANDIN { exec build/tools/standin/saldex-standin --fixture tools/standin/demo/fixture.json --pohoda-dir build/demo-pohoda/POHODA; }
  trap 'kill "$STANDIN_PID" 2>/dev/null || true' EXIT
  read -r announce <&"${STANDIN[0]}"
  url=$(sed -E 's/.*"url":"([^"]+)".*/\1/' <<<"$announce")
  export SALDEX_URL=$url
  # A stand-in Pohoda.exe with demo mServers, unless a real one is configured.
  [[ -n "${POHODA_EXE:-}" ]] || export POHODA_EXE=$(sed -nE 's/.*"pohodaExe":"([^"]+)".*/\1/p' <<<"$announce")
  cat >&2 <<TXT
==============================================================================
 DEMO: no service is configured (SALDEX_URL), so the agent runs against the
 local stand-in service at $url with demo data.
 Sign in with:  {"id":1,"method":"loginWithPassword","args":["demo","demo"]}
 then try:      {"id":2,"method":"listCompaniesPage","args":[1]}
 POHODA is a stand-in too ($POHODA_EXE):
                {"id":3,"method":"detectPohoda","args":[]}
                {"id":4,"method":"reconcileCompanies","args":[]}
 (one JSON call per line on stdin; events and answers come on stdout;
  Ctrl+C ends the agent and the stand-in)
==============================================================================
TXT
  build/saldex-agent "$@"
  exit $?
fi
exec build/saldex-agent "$@"
