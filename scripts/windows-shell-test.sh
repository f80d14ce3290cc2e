#!/usr/bin/env bash
# The Windows desktop shell of saldex-agent.exe under wine, driven as a user would: the
# tray icon's click, its menu, the balloon click and a start without --minimized open the
# page (wine has no WebView2 runtime, so the agent serves its browser front and hands the
# address to the default browser, here a stub that records it); Chromium signs in on that page and switches the
# bakery's tunnel on; a second launch hands over to the first; the native file dialog picks
# POHODA in Czech folders; "Konec" and --quit end the agent cleanly.
#
# Needs build-windows/ with saldex-agent.exe, pohoda-standin.exe and windriver.exe, build/
# with saldex-standin and frontend/node_modules (playwright-core). Runs in a fresh wine
# prefix of its own (SALDEX_SHELL_PREFIX, default build-windows/wine-shell) whose default
# desktop is a virtual one, on a display of its own (SALDEX_SHELL_DISPLAY, e.g. :73; default
# a free one), and leaves nothing running. Screenshots go to build/artifacts/windows-*.png.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/windows-fixture.sh
root=$PWD
win=$root/build-windows
artifacts=$root/build/artifacts
agent_exe=$win/saldex-agent.exe
windriver=$win/tools/windriver/windriver.exe
pohoda_standin=$win/tools/standin/pohoda-standin.exe
standin=$root/build/tools/standin/saldex-standin
for f in "$agent_exe" "$windriver" "$pohoda_standin" "$standin" "$root/frontend/node_modules/playwright-core/package.json"; do
  [[ -e "$f" ]] || {
    echo "windows-shell-test: $f is missing; build it first:" >&2
    echo "  cmake --build build-windows --target saldex-agent pohoda-standin windriver" >&2
    echo "  cmake --build build --target saldex-standin   (this also installs frontend/node_modules)" >&2
    exit 1
  }
done

export WINEPREFIX=${SALDEX_SHELL_PREFIX:-$win/wine-shell} WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export LC_ALL=C.UTF-8
work=$(mktemp -d -t saldex-shell-test.XXXXXX)
opened=$work/opened.txt
xvfb_pid="" xvfb_ready="" standin_pid="" agent_pid="" background=()
cleanup() {
  set +e
  local p
  for p in "${background[@]}" "$agent_pid"; do
    if [[ -n "$p" ]]; then kill -KILL "$p" 2>/dev/null; fi
  done
  wineserver -k 2>/dev/null
  if [[ -n "$standin_pid" ]]; then kill "$standin_pid" 2>/dev/null; fi
  if [[ -n "$xvfb_pid" ]]; then kill "$xvfb_pid" 2>/dev/null; fi
  rm -rf "$work"
}
trap cleanup EXIT

now() { echo "${EPOCHREALTIME/./}"; }
step_name="" step_started=0
step() {
  done_step
  step_name=$1
  step_started=$(now)
  echo "windows-shell-test: -- $step_name" >&2
}
done_step() {
  [[ -z "$step_name" ]] && return
  printf 'windows-shell-test: ok  %s (%.1f s)\n' "$step_name" "$(($(now) - step_started))e-6" >&2
  step_name=""
}
fail() {
  echo "windows-shell-test: FAILED in step \"$step_name\": $*" >&2
  [[ -n "$xvfb_ready" ]] && shot windows-failure.png 2>/dev/null &&
    echo "--- the virtual desktop at the failure: $artifacts/windows-failure.png" >&2
  echo "--- URLs the browser stub received:" >&2
  cat "$opened" >&2 2>/dev/null || true
  echo "--- saldex-agent.exe stdout and stderr (last 30 lines each):" >&2
  tail -30 "$work/agent.out" >&2 2>/dev/null || true
  tail -30 "$work/agent.err" >&2 2>/dev/null || true
  bash "$root/scripts/wine-backtrace.sh" saldex-agent.exe "$agent_exe" >&2 || true
  exit 1
}
# Runs the command every 0.2 s until it succeeds; false after the given seconds.
poll() {
  local until=$(($(now) + $1 * 1000000))
  shift
  until "$@"; do
    (($(now) < until)) || return 1
    sleep 0.2
  done
}
wd() { wine "$windriver" "$@"; }
shot() { import -display "$DISPLAY" -window root "$artifacts/$1"; }
# The processes of our prefix whose command line contains the text (any case): "PID command line".
ours() {
  local p cmd
  for p in /proc/[0-9]*; do
    tr '\0' '\n' 2>/dev/null <"$p/environ" | grep -qFx "WINEPREFIX=$WINEPREFIX" || continue
    cmd=$(tr '\0' ' ' 2>/dev/null <"$p/cmdline") || continue
    [[ "${cmd,,}" == *"${1,,}"* ]] && echo "${p#/proc/} $cmd"
  done
  return 0
}
agents() { ours saldex-agent.exe | wc -l; }
start_agent() {
  (cd "$work" && exec wine "$agent_exe" "$@" >>"$work/agent.out" 2>>"$work/agent.err") &
  agent_pid=$!
}
# Waits (bounded) for the agent started last to end; sets agent_status.
agent_gone() { ! kill -0 "$agent_pid" 2>/dev/null; }
await_agent_exit() {
  poll "$1" agent_gone || fail "saldex-agent.exe still runs $1 s after $2"
  agent_status=0
  wait "$agent_pid" || agent_status=$?
  agent_pid=""
}
more_opened() { (($(opened_count) > opened_before)); }
opened_count() { if [[ -f "$opened" ]]; then wc -l <"$opened"; else echo 0; fi; }
# Runs the command and expects the browser stub to receive the page's address once more.
page_url=""
expect_opened() {
  local what=$1
  shift
  opened_before=$(opened_count)
  "$@" || fail "$what: $* exited with $?"
  poll 20 more_opened ||
    fail "$what: the browser was not asked to open the page within 20 s"
  local got
  got=$(tail -1 "$opened")
  if [[ -z "$page_url" ]]; then
    [[ "$got" =~ ^http://127\.0\.0\.1:[0-9]+/\?token=[0-9a-f]{32,}$ ]] || fail "$what: the browser was asked to open $got"
    page_url=$got
  fi
  [[ "$got" == "$page_url" ]] || fail "$what: the browser was asked to open $got, not $page_url"
  echo "windows-shell-test:     $what opened the page" >&2
}
api() {  # api METHOD [ARGS-JSON]: the call's answer as the agent gives it
  curl -s -m 120 -H "X-Saldex-Token: $token" -H 'Content-Type: application/json' \
    --data "{\"method\":\"$1\",\"args\":${2:-[]}}" "$origin/api/call"
}

step "prepare: display, fresh wine prefix with a virtual desktop, browser stub, stand-ins"
mkdir -p "$artifacts"
if [[ -n "${SALDEX_SHELL_DISPLAY:-}" ]]; then
  ! DISPLAY=$SALDEX_SHELL_DISPLAY xdotool getdisplaygeometry >/dev/null 2>&1 || fail "the display $SALDEX_SHELL_DISPLAY is in use already"
  Xvfb "$SALDEX_SHELL_DISPLAY" -screen 0 1024x768x24 -nolisten tcp 2>"$work/xvfb.err" &
  xvfb_pid=$!
  export DISPLAY=$SALDEX_SHELL_DISPLAY
else
  Xvfb -displayfd 5 -screen 0 1024x768x24 -nolisten tcp 5>"$work/display" 2>"$work/xvfb.err" &
  xvfb_pid=$!
  poll 10 test -s "$work/display" || fail "Xvfb named no display: $(cat "$work/xvfb.err")"
  export DISPLAY=:$(cat "$work/display")
fi
poll 10 xdotool getdisplaygeometry >/dev/null 2>&1 || fail "Xvfb on $DISPLAY did not start: $(cat "$work/xvfb.err")"
xvfb_ready=1
[[ "$WINEPREFIX" != "$HOME/.wine" ]] || fail "the prefix is deleted at the start of each run: name one of its own, not ~/.wine"
wineserver -k 2>/dev/null || true
rm -rf "$WINEPREFIX"
mkdir -p "$WINEPREFIX"
wineboot -i 2>/dev/null
# One virtual desktop for every program of the prefix: the agent, its tray in the taskbar and
# the driver share it (the driver would find nothing from another desktop), and the
# browser named here in place of xdg-open records what it is asked to open.
cat >"$work/record-url" <<EOF
#!/bin/sh
printf '%s\n' "\$1" >>"$opened"
EOF
chmod +x "$work/record-url"
wine reg add 'HKCU\Software\Wine\Explorer' /v Desktop /d Default /f >/dev/null 2>&1
wine reg add 'HKCU\Software\Wine\Explorer\Desktops' /v Default /d 1024x768 /f >/dev/null 2>&1
wine reg add 'HKCU\Software\Wine\WineBrowser' /v Browsers /d "$work/record-url" /f >/dev/null 2>&1
# The desktop wineboot made is not a virtual one; the next program starts the new one.
wineserver -w

# POHODA in Czech folders on drive C:, outside the places the agent searches by itself, so
# that only the file dialog finds it.
pohoda="$WINEPREFIX/drive_c/Účetnictví/POHODA Účto"
place_demo_pohoda "$pohoda" "$work/fixture.json" "$pohoda_standin"
pohoda_win=$(winepath -w "$pohoda/Pohoda.exe")
[[ "$pohoda_win" == 'C:\Účetnictví\POHODA Účto\Pohoda.exe' ]] || fail "winepath gave $pohoda_win"
coproc STANDIN { exec "$standin" --fixture "$work/fixture.json"; }
standin_pid=$STANDIN_PID
read -r announce <&"${STANDIN[0]}" || fail "saldex-standin announced nothing"
export SALDEX_URL
SALDEX_URL=$(sed -E 's/.*"url":"([^"]+)".*/\1/' <<<"$announce")
: >"$work/agent.out"
: >"$work/agent.err"

step "tray: saldex-agent.exe --minimized shows its tray icon and opens no browser"
start_agent --minimized
wd wait SaldexAgentTray 60 || fail "no tray owner window (class SaldexAgentTray) within 60 s"
wd find SaldexAgentTray >&2
[[ "$(wd state SaldexAgentTray)" == visible=0* ]] || fail "the tray owner window is visible: $(wd state SaldexAgentTray)"
wd wait Shell_TrayWnd 10 || fail "the virtual desktop has no taskbar (Shell_TrayWnd)"
# The icon and the balloon about the missing runtime are drawn by explorer a moment later.
sleep 2
shot windows-tray.png
[[ "$(opened_count)" == 0 ]] || fail "a --minimized start opened the browser: $(cat "$opened")"
wd find SaldexAgentMain >/dev/null 2>&1 && fail "a main window exists although wine has no WebView2 runtime"

step "tray click: NIN_SELECT opens the page of the agent's browser front"
expect_opened "NIN_SELECT" wd post SaldexAgentTray 0x8001 0 0x10400
origin=${page_url%%/\?*}
token=${page_url##*token=}
status=$(curl -s -o "$work/page.html" -w '%{http_code}' "$page_url")
[[ "$status" == 200 ]] || fail "GET $page_url answered $status"
grep -q '<title>Saldex Agent</title>' "$work/page.html" || fail "the page is not the front-end: $(head -c 300 "$work/page.html")"
status=$(curl -s -o /dev/null -w '%{http_code}' "$origin/")
[[ "$status" == 403 ]] || fail "GET $origin/ without the token answered $status, not 403"
status=$(curl -s -o /dev/null -w '%{http_code}' -H 'Content-Type: application/json' \
  --data '{"method":"appVersion","args":[]}' "$origin/api/call")
[[ "$status" == 403 ]] || fail "a call without the token answered $status, not 403"
answer=$(api appVersion)
[[ "$answer" == '{"result":'* ]] || fail "appVersion with the token answered $answer"
wd find SaldexAgentMain >/dev/null 2>&1 && fail "NIN_SELECT made a main window although wine has no WebView2 runtime"

step "file dialog: pickPohodaExe, cancelled with Escape, then POHODA picked in Czech folders"
dialog='#32770|Vyberte soubor Pohoda.exe'
# Starts the call, waits for the dialog and clicks into its file-name box.
open_dialog() {
  api pickPohodaExe >"$work/pick.json" &
  pick_pid=$!
  background+=("$pick_pid")
  wd wait "$dialog" 30 || fail "no file dialog titled \"Vyberte soubor Pohoda.exe\" within 30 s"
  local box
  box=$(wd rect "$dialog" Edit) || fail "the file dialog has no file-name box"
  read -r left top right bottom <<<"$box"
  xdotool mousemove $(((left + right) / 2)) $(((top + bottom) / 2)) click 1
}
pick_done() { ! kill -0 "$pick_pid" 2>/dev/null; }
await_pick() {
  poll 30 pick_done || fail "pickPohodaExe did not answer within 30 s of $1"
  wait "$pick_pid" || true
  pick=$(cat "$work/pick.json")
}
# Cancelled, the call answers what detection finds without a choice: nothing here, as the
# stand-in POHODA lies outside the searched places.
open_dialog
xdotool key Escape
await_pick Escape
detected=$(api detectPohoda)
[[ "$detected" == *'"found":false'* ]] || fail "detectPohoda finds POHODA before any choice: $detected"
[[ "$pick" == "$detected" ]] || fail "the cancelled dialog answered $pick, not what detectPohoda answers: $detected"
echo "windows-shell-test:     Escape answered $pick" >&2
open_dialog
# Set, not typed: xdotool now and then loses a letter that is not on the keyboard map.
wd settext "$dialog" Edit "$pohoda_win" || fail "the path could not be put into the file-name box"
shot windows-file-dialog.png
xdotool key Return
await_pick "typing the path and Return"
want_path=$(python3 -c 'import json,sys; print(json.dumps(sys.argv[1], ensure_ascii=False))' "$pohoda_win")
[[ "$pick" == *'"found":true'* && "$pick" == *"\"exePath\":$want_path"* ]] ||
  fail "picking $pohoda_win answered $pick"
[[ "$pick" == *'Pekárna U Mlýna 2025'* ]] || fail "the picked POHODA lists no mServer of the bakery: $pick"
echo "windows-shell-test:     the typed path answered ${pick:0:160}…" >&2
wd gone "$dialog" 5 || fail "the file dialog stayed open"

step "page: Chromium signs in on the Windows agent's page and switches the bakery's tunnel on"
(cd frontend && node e2e/windows_agent.e2e.mjs "$page_url" "$remote_port" "$artifacts/windows-agent-page.png") ||
  fail "the page in Chromium (above)"

step "show again: \"Otevřít\" as WM_COMMAND 1001, from the tray menu, and the balloon click"
expect_opened "WM_COMMAND 1001" wd post SaldexAgentTray 0x111 1001 0
wd post SaldexAgentTray 0x8001 0 0x1007B || fail "posting WM_CONTEXTMENU failed"
wd wait '#32768' 10 || fail "WM_CONTEXTMENU opened no popup menu within 10 s"
shot windows-tray-menu.png
expect_opened "the menu's first item" wd menu dn ret
wd gone '#32768' 5 || fail "the popup menu stayed open after its item was chosen"
expect_opened "NIN_BALLOONUSERCLICK" wd post SaldexAgentTray 0x8001 0 0x10405

step "second launch: hands over to the first, which opens the page again"
second_launch() {
  local status=0
  (cd "$work" && exec timeout 60 wine "$agent_exe" --minimized >"$work/second.out" 2>&1) || status=$?
  ((status == 0)) || fail "the second launch exited with $status: $(cat "$work/second.out")"
}
expect_opened "the second launch" second_launch
[[ ! -s "$work/second.out" ]] || fail "the second launch wrote: $(cat "$work/second.out")"
n=$(agents)
((n == 1)) || fail "$n saldex-agent.exe processes run, not one: $(ours saldex-agent.exe)"

# The bakery's tunnel carries a data pack to its mServer; the answer is left in pack.
tunnel_carries() {
  pack=$(curl -s -m 10 -H "STW-Authorization: Basic $(printf %s mserver:demo | base64)" \
    --data-binary '<dat:dataPack ico="12345678"/>' "http://127.0.0.1:$remote_port/xml" || true)
  [[ "$pack" == *'state="ok"'* ]]
}
open_events() {
  curl -sN -m 300 -H "X-Saldex-Token: $token" "$origin/api/events" >"$work/events.txt" &
  background+=($!)
  poll 10 grep -q '^: Saldex Agent' "$work/events.txt" || fail "the event stream of $origin did not open"
}
stop_reported() {
  local stop
  stop=$(grep -F '"event":"tunnel:state"' "$work/events.txt" | grep -F '"tunnelId":101' | grep -F '"status":"stopped"') ||
    fail "the event stream reported no stop of tunnel 101 before the agent ended: $(grep -F 'data:' "$work/events.txt" | tail -5)"
  echo "windows-shell-test:     the page's event stream got $stop" >&2
}

step "Konec: WM_COMMAND 1002 with the tunnel running stops it and ends the agent with 0"
tunnel_carries || fail "the bakery's tunnel does not run before Konec: a data pack got $pack"
open_events
wd post SaldexAgentTray 0x111 1002 0 || fail "posting WM_COMMAND 1002 failed"
await_agent_exit 60 "Konec"
((agent_status == 0)) || fail "saldex-agent.exe exited with $agent_status after Konec"
stop_reported
wd gone SaldexAgentTray 5 || fail "the tray owner window outlived the agent"
# The mServer that POHODA started outlives the agent, as POHODA's own do; it is ended here.
curl -s -m 5 -d "" "http://127.0.0.1:$mserver_port/_standin/stop" >/dev/null || true
strays() { ours '.exe' | grep -viE '^[0-9]+ c:\\windows\\' || true; }
no_strays() { [[ -z "$(strays)" ]]; }
poll 10 no_strays || fail "processes of ours remain after Konec: $(strays)"

step "--quit: ends a running agent (its restored tunnel stopped) with 0, and returns 0 at once when none runs"
# Started without --minimized, the agent opens its page once by itself.
page_url=""
expect_opened "a start without --minimized" start_agent
opened_at_start=$(opened_count)
origin=${page_url%%/\?*}
token=${page_url##*token=}
wd wait SaldexAgentTray 60 || fail "the restarted agent made no tray window within 60 s"
# The sign-in and the tunnel left on are restored; the mServer is started again by POHODA.
poll 60 tunnel_carries || fail "the restarted agent did not restore the bakery's tunnel within 60 s: a data pack got $pack"
(($(opened_count) == opened_at_start)) || fail "the start opened the page more than once: $(cat "$opened")"
open_events
quit_status=0
timeout 60 wine "$agent_exe" --quit >"$work/quit.out" 2>&1 || quit_status=$?
((quit_status == 0)) || fail "saldex-agent.exe --quit exited with $quit_status: $(cat "$work/quit.out")"
# --quit waits for the agent; its process is gone a moment later.
await_agent_exit 5 "--quit returned"
((agent_status == 0)) || fail "the agent ended by --quit exited with $agent_status"
stop_reported
started=$(now)
quit_status=0
timeout 30 wine "$agent_exe" --quit >"$work/quit.out" 2>&1 || quit_status=$?
((quit_status == 0)) || fail "--quit with no agent running exited with $quit_status: $(cat "$work/quit.out")"
printf 'windows-shell-test:     --quit with none running took %.1f s\n' "$(($(now) - started))e-6" >&2
n=$(agents)
((n == 0)) || fail "saldex-agent.exe processes remain: $(ours saldex-agent.exe)"
done_step
echo "windows-shell-test: the Windows shell passed every step under wine; screenshots in $artifacts/windows-*.png" >&2
