#!/usr/bin/env bash
# Uses the README's run command as a new user would, with nothing configured: drives the
# demo over stdin (sign in, companies, POHODA, an mServer start, a tunnel and a data pack
# sent through it), ends it with Ctrl+C
# (SIGINT to its process group), and checks the answers, the exit status, that nothing
# the demo started is left running and that nothing was written outside its own folders.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
work=$(mktemp -d -t saldex-demo-check.XXXXXX)
trap 'exec 3>&- 2>/dev/null || true; rm -rf "$work"' EXIT
home=$work/home
mkdir -p "$home"
mkfifo "$work/in"
: >"$work/out"

pid=""
fail() {
  # Ctrl+C for the demo that is still running, so that it ends and cleans up after itself.
  [[ -n "$pid" ]] && kill -INT -- "-$pid" 2>/dev/null && sleep 3
  echo "demo-check: FAILED: $*" >&2
  echo "--- agent stdout" >&2
  cat "$work/out" >&2
  echo "--- stderr (last 40 lines)" >&2
  tail -40 "$work/err" >&2
  exit 1
}

# A fresh user: own HOME, no service, no POHODA, no desktop session.
(
  exec env -u SALDEX_URL -u POHODA_EXE -u XDG_CONFIG_HOME -u XDG_DATA_HOME -u XDG_CACHE_HOME \
    -u XDG_RUNTIME_DIR -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY HOME="$home" \
    setsid bash scripts/run.sh <"$work/in" >"$work/out" 2>"$work/err"
) &
pid=$!
exec 3>"$work/in" # stdin stays open, as a terminal's does

agent="the demo"
source scripts/json-lines.sh

# The first start may still build; the agent's first event says it runs (signed out on a
# first demo, signed in when an earlier demo's sign-in is remembered).
await '{"event":"auth:changed","payload":' 1800
[[ "$(ps -o pgid= -p "$pid" | tr -d ' ')" == "$pid" ]] || fail "run.sh is not its own process group"

echo '{"id":1,"method":"loginWithPassword","args":["demo","demo"]}' >&3
await '{"id":1,"result":null}'
await '{"event":"auth:changed","payload":true}'
echo '{"id":2,"method":"listCompaniesPage","args":[1]}' >&3
await '{"id":2,"result":{"companies":[{'
echo '{"id":3,"method":"detectPohoda","args":[]}' >&3
await '{"id":3,"result":{"exePath":"'
grep -F '{"id":3,' "$work/out" | grep -qF '"found":true' || fail "detectPohoda did not find the stand-in POHODA"
echo '{"id":4,"method":"startMserver","args":["Pekárna U Mlýna 2025"]}' >&3
await '{"id":4,"result":null}'
echo '{"id":5,"method":"startMserver","args":["Neexistuje 1999"]}' >&3
await '{"id":5,"error":"mServer „Neexistuje 1999\" POHODA mezi svými instancemi nevede."}'

# The tunnel of the README's try-out: switched on once its mServer listens, then the
# printed curl line reaches that mServer through the stand-in frp server.
for ((i = 0; i < 50; i++)); do
  (exec 4<>/dev/tcp/127.0.0.1/4444) 2>/dev/null && break
  sleep 0.2
done
echo '{"id":6,"method":"activateTunnel","args":[101]}' >&3
await '{"id":6,"result":{'
grep -F '{"id":6,' "$work/out" | grep -qF '"success":true' || fail "activateTunnel did not succeed"
try=$(sed -n 's/^   \(curl .*\)$/\1/p' "$work/err")
[[ -n "$try" ]] || fail "run.sh printed no curl line for the tunnel"
answer=""
for ((i = 0; i < 50; i++)); do
  answer=$(bash -c "$try" 2>/dev/null || true)
  [[ "$answer" == *'state="ok"'* ]] && break
  sleep 0.2
done
[[ "$answer" == *'state="ok"'* ]] || fail "the data pack sent through the tunnel got: $answer"

# A second run while the demo runs touches nothing of it: it says that the demo runs and
# ends with 0; the demo's session bus and tunnel still serve.
second=0
env -u SALDEX_URL -u POHODA_EXE -u XDG_CONFIG_HOME -u XDG_DATA_HOME -u XDG_CACHE_HOME \
  -u XDG_RUNTIME_DIR -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY HOME="$home" \
  bash scripts/run.sh </dev/null >"$work/out2" 2>"$work/err2" || second=$?
((second == 0)) || fail "a second run while the demo runs exited with $second: $(tail -3 "$work/err2")"
grep -q "^run: ukázka už běží" "$work/err2" || fail "a second run did not say that the demo runs: $(tail -3 "$work/err2")"
[[ ! -s "$work/out2" ]] || fail "a second run wrote on stdout: $(head -3 "$work/out2")"
dbus-send --bus="unix:path=$repo/build/demo/run/bus" --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
  org.freedesktop.DBus.GetId >/dev/null || fail "the demo's session bus no longer answers after a second run"
answer=$(bash -c "$try" 2>/dev/null || true)
[[ "$answer" == *'state="ok"'* ]] || fail "after a second run the data pack sent through the tunnel got: $answer"

# Ctrl+C, as the terminal sends it: to the whole foreground process group. The agent ends
# before the stand-ins, so its tunnel logs no error of a vanished frp server.
kill -INT -- "-$pid"
for ((i = 0; i < 50; i++)); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.2
done
kill -0 "$pid" 2>/dev/null && fail "the demo still runs 10 s after Ctrl+C"
status=0
wait "$pid" || status=$?
((status == 0)) || fail "the demo exited with $status after Ctrl+C"
grep -q "unbound variable" "$work/err" && fail "run.sh reported an unbound variable"
grep -F " [E] " "$work/err" && fail "errors were logged"

# Nothing the demo started may outlive it: every process that runs from the build or
# carries the demo's folders in its environment counts (zombies are already dead).
sleep 1
left=()
for p in /proc/[0-9]*; do
  [[ "$(awk '{print $3}' "$p/stat" 2>/dev/null)" == "Z" ]] && continue
  cmdline=$( (tr '\0' ' ' <"$p/cmdline") 2>/dev/null || true)
  environ=$( (tr '\0' '\n' <"$p/environ") 2>/dev/null || true)
  if [[ "$cmdline" == *"$repo/build/"* || "$environ" == *"$repo/build/demo"* ]]; then
    left+=("${p#/proc/}: $cmdline")
  fi
done
((${#left[@]} == 0)) || fail "processes left behind: ${left[*]}"

# Its files stay in its own folder; the user's home is untouched.
[[ -f "$repo/build/demo/config/SaldexAgent/last-mservers.xml" ]] || fail "the demo's configuration folder was not used"
[[ -z "$(find "$home" -mindepth 1 -print -quit)" ]] || fail "the demo wrote into HOME: $(find "$home" -mindepth 1 | head)"
echo "demo-check: the run command's demo answered, ended on Ctrl+C with 0 and left nothing behind"
