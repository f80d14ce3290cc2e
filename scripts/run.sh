#!/usr/bin/env bash
# Builds and runs the agent. Without a configured service (no SALDEX_URL in the
# environment or in a .env file beside the program or in this folder) it starts the
# local stand-in service with demo data and points the agent at it; the demo keeps its
# files, keyring and session bus in build/demo, away from the real user's.
# With a display the agent opens its window; without one it says so and runs its
# front-end in a browser (the address is printed), or, when stdin is no terminal,
# serves its calls headless as JSON lines on stdin/stdout.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --run
# The npm and node that setup.sh settled on, also over ones an earlier configure cached.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_UNITY_BUILD=ON \
  -DSALDEX_NPM="$(command -v npm)" -DSALDEX_NODE="$(command -v node)" >/dev/null
cmake --build build --target saldex-agent saldex-agent-web saldex-cli saldex-standin pohoda-standin >&2

if [[ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]]; then
  front=window
elif [[ -t 0 ]]; then
  front=browser
else
  front=headless
fi

# The agent in the chosen front. The window's notifications name the application by its
# .desktop file, which must be installed where the session looks for applications.
agent() {
  case $front in
  window)
    local apps=${XDG_DATA_HOME:-$HOME/.local/share}/applications
    mkdir -p "$apps"
    printf '%s\n' '[Desktop Entry]' 'Type=Application' 'Name=Saldex Agent' \
      'Comment=Propojení Pohoda mServer s Saldexem přes FRP tunel' "Exec=$PWD/build/saldex-agent" \
      "Icon=$PWD/build/internal/shell/saldex-agent.png" 'Terminal=false' 'Categories=Office;Finance;' >"$apps/cz.saldex.Agent.desktop"
    build/saldex-agent "$@"
    ;;
  browser)
    echo "run: no display (DISPLAY), so the agent runs in a browser: open the address printed below" >&2
    build/cmd/saldex-agent-web/saldex-agent-web
    ;;
  headless)
    echo "run: no display (DISPLAY) and no terminal, so the agent serves its calls as JSON lines on stdin/stdout" >&2
    build/cmd/saldex-cli/saldex-cli run
    ;;
  esac
}

configured() {
  local url=${SALDEX_URL:-}
  [[ -n "${url// /}" ]] && return 0
  grep -qsE '^[[:space:]]*SALDEX_URL[[:space:]]*=[[:space:]]*[^[:space:]"'\'']' build/.env .env
}

if configured; then
  agent "$@"
  exit
fi

demo=$PWD/build/demo
mkdir -p -m700 "$demo" "$demo/config" "$demo/data" "$demo/cache" "$demo/run"
export XDG_CONFIG_HOME=$demo/config XDG_DATA_HOME=$demo/data XDG_CACHE_HOME=$demo/cache XDG_RUNTIME_DIR=$demo/run
unset DBUS_SESSION_BUS_ADDRESS

standin_pid="" bus_pid="" pohoda_exe=""
cleanup() {
  [[ -n "$standin_pid" ]] && kill "$standin_pid" 2>/dev/null || true
  # mServers started through the stand-in Pohoda.exe outlive the agent, as POHODA's do;
  # the demo's own end with it.
  if [[ -n "$pohoda_exe" ]]; then
    local p
    for p in /proc/[0-9]*; do
      # A process may end during the scan: its files vanish, quietly.
      [[ "$( (tr '\0' '\n' <"$p/cmdline") 2>/dev/null | head -n1)" == "$pohoda_exe" ]] && { kill "${p#/proc/}" 2>/dev/null || true; }
    done
  fi
  # The demo keyring daemon ends with its session bus.
  [[ -n "$bus_pid" ]] && kill "$bus_pid" 2>/dev/null || true
}
trap cleanup EXIT
# Ctrl+C goes to the whole process group: the agent ends itself cleanly, this script
# only waits for it and then cleans up.
trap : INT TERM

# A private session bus and keyring, so the demo's sign-in is remembered between demo
# runs without touching the user's own keyring.
bus_pid=$(dbus-daemon --session --address="unix:path=$XDG_RUNTIME_DIR/bus" --fork --print-pid=1)
export DBUS_SESSION_BUS_ADDRESS=unix:path=$XDG_RUNTIME_DIR/bus
printf %s "saldex-demo" | gnome-keyring-daemon --unlock --components=secrets >/dev/null

# The stand-in keeps its sign-ins in the demo folder too, so a remembered sign-in (and with
# it the tunnels left on) comes back at the next demo run.
coproc STANDIN {
  exec build/tools/standin/saldex-standin --fixture tools/standin/demo/fixture.json --pohoda-dir "$demo/pohoda/POHODA" \
    --remember "$demo/standin-sessions.json"
}
standin_pid=$STANDIN_PID
read -r announce <&"${STANDIN[0]}"
url=$(sed -E 's/.*"url":"([^"]+)".*/\1/' <<<"$announce")
export SALDEX_URL=$url
# A stand-in Pohoda.exe with demo mServers, unless a real one is configured.
if [[ -z "${POHODA_EXE:-}" ]]; then
  pohoda_exe=$(sed -nE 's/.*"pohodaExe":"([^"]+)".*/\1/p' <<<"$announce")
  export POHODA_EXE=$pohoda_exe
fi
# The service's end of tunnel 101 (its remotePort in the fixture) and the mServer's account.
try_tunnel="curl -s -H 'STW-Authorization: Basic $(printf %s mserver:demo | base64)' --data-binary '<dat:dataPack ico=\"12345678\"/>' http://127.0.0.1:17101/xml"
cat >&2 <<TXT
==============================================================================
 DEMO: no service is configured (SALDEX_URL), so the agent runs against the
 local stand-in service at $url with demo data.
 Its state, keyring and POHODA live in $demo
 (delete that folder to start the demo afresh); your own are not touched.
 Sign in with:  {"id":1,"method":"loginWithPassword","args":["demo","demo"]}
 then try:      {"id":2,"method":"listCompaniesPage","args":[1]}
 POHODA is a stand-in too ($POHODA_EXE):
                {"id":3,"method":"detectPohoda","args":[]}
                {"id":4,"method":"reconcileCompanies","args":[]}
 Switch the bakery's tunnel on (its mServer is started if need be):
                {"id":5,"method":"activateTunnel","args":[101]}
 and send a POHODA data pack the way the service does, through the stand-in frp server:
   $try_tunnel
 All operations and their arguments: build/cmd/saldex-cli/saldex-cli operations --verbose
 (one JSON call per line on stdin; events and answers come on stdout;
  Ctrl+C ends the agent and the stand-ins)
==============================================================================
TXT
status=0
agent "$@" || status=$?
exit "$status"
