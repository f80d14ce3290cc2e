#!/usr/bin/env bash
# Builds and runs the agent. Without a configured service (no SALDEX_URL in the
# environment or in a .env file beside the program or in this folder) it starts the
# local stand-in service with demo data and points the agent at it; the demo keeps its
# files, keyring and session bus in build/demo, away from the real user's.
# With a display the agent opens its window; without one it says so and runs its
# front-end in a browser (the address is printed), or, when stdin is no terminal,
# serves its calls headless as JSON lines on stdin/stdout. The end of stdin ends only the
# calls: the agent runs until Ctrl+C (SIGINT) or SIGTERM, as under a service manager.
# While a demo runs, a second run touches nothing of it: it shows the running demo's
# window (both with a display) or says that the demo already runs.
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
    echo "run: agent otevírá své okno; ukončíte ho položkou Konec v nabídce ikony v oznamovací oblasti nebo Ctrl+C" >&2
    local apps=${XDG_DATA_HOME:-$HOME/.local/share}/applications
    mkdir -p "$apps"
    printf '%s\n' '[Desktop Entry]' 'Type=Application' 'Name=Saldex Agent' \
      'Comment=Propojení Pohoda mServer s Saldexem přes FRP tunel' "Exec=$PWD/build/saldex-agent" \
      "Icon=$PWD/build/internal/shell/saldex-agent.png" 'Terminal=false' 'Categories=Office;Finance;' >"$apps/cz.saldex.Agent.desktop"
    build/saldex-agent "$@" 9>&-
    ;;
  browser)
    echo "run: není displej (DISPLAY), agent proto běží v prohlížeči: otevřete adresu vypsanou níže" >&2
    build/cmd/saldex-agent-web/saldex-agent-web 9>&-
    ;;
  headless)
    echo "run: no display (DISPLAY) and no terminal, so the agent serves its calls as JSON lines on stdin/stdout" >&2
    build/cmd/saldex-cli/saldex-cli run 9>&-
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

# One demo at a time. The lock is held by this script alone (fd 9 is closed for everything
# it starts), so it ends with the script, whatever becomes of the demo's daemons; the file
# names the running demo's front.
exec 9<>"$demo/running"
if ! flock -n 9; then
  running_front=$(cat "$demo/running")
  exec 9>&-
  if [[ $front == window && $running_front == window ]]; then
    # The agent is one per session bus: launched again on the demo's, it shows the running
    # one's window and ends, writing nothing.
    echo "run: ukázka už běží, ukazuji její okno" >&2
    export DBUS_SESSION_BUS_ADDRESS=unix:path=$XDG_RUNTIME_DIR/bus
    exec build/saldex-agent
  fi
  echo "run: ukázka už běží (${running_front:-?}) a nic z ní se nemění; ukončíte ji Ctrl+C tam, kde běží" >&2
  exit 0
fi
printf '%s\n' "$front" >"$demo/running"
unset DBUS_SESSION_BUS_ADDRESS

standin_pid="" bus_pid="" pohoda_exe=""
# Runs once the agent has ended: the stand-ins outlive it, so that its tunnels and calls
# end cleanly rather than on a vanished service.
cleanup() {
  if [[ -n "$standin_pid" ]]; then
    kill "$standin_pid" 2>/dev/null || true
    wait "$standin_pid" 2>/dev/null || true
  fi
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
# only waits for it and then cleans up. The stand-ins run in a session of their own, out
# of the terminal's reach, and end after the agent.
trap : INT TERM
# A closed terminal hangs the agent up as well; the script then leaves through its cleanup
# too, rather than leaving the stand-ins and the session bus behind.
trap 'exit 129' HUP

# A private session bus and keyring, so the demo's sign-in is remembered between demo
# runs without touching the user's own keyring.
bus_pid=$(dbus-daemon --session --address="unix:path=$XDG_RUNTIME_DIR/bus" --fork --print-pid=1 9>&-)
export DBUS_SESSION_BUS_ADDRESS=unix:path=$XDG_RUNTIME_DIR/bus
printf %s "saldex-demo" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 9>&-

# The stand-in keeps its sign-ins in the demo folder too, so a remembered sign-in (and with
# it the tunnels left on) comes back at the next demo run.
coproc STANDIN {
  exec 9>&-
  exec setsid build/tools/standin/saldex-standin --fixture tools/standin/demo/fixture.json --pohoda-dir "$demo/pohoda/POHODA" \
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
case $front in
window | browser)
  if [[ $front == window ]]; then
    open="Agent otevře své okno; přihlaste se v něm"
    ending="Konec v nabídce ikony Saldex Agent v oznamovací oblasti nebo Ctrl+C zde"
  else
    open="Otevřete v prohlížeči adresu, kterou agent vypíše níže, a přihlaste se"
    ending="Ctrl+C zde"
  fi
  cat >&2 <<TXT
==============================================================================
 UKÁZKA: není nastavená služba (SALDEX_URL), agent proto běží proti místní
 náhradní službě $url s ukázkovými daty.
 Jeho stav, klíčenka a POHODA jsou v $demo
 (smazáním složky začnete ukázku znovu); vaše vlastní zůstanou netknuté.
 $open
 jménem demo a heslem demo. Zapněte tunel firmy Pekárna U Mlýna (její mServer
 se podle potřeby spustí) a pošlete POHODĚ datový balík tak, jak to dělá
 služba, přes náhradní frp server:
   $try_tunnel
 Konec agenta i náhradních služeb: $ending.
==============================================================================
TXT
  ;;
headless)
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
 (one JSON call per line on stdin; events and answers come on stdout). The end of stdin
 ends only the calls: the agent keeps its tunnels until Ctrl+C (or SIGTERM), which ends
 it and then the stand-ins.
==============================================================================
TXT
  ;;
esac
status=0
agent "$@" || status=$?
exit "$status"
