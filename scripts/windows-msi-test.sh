#!/usr/bin/env bash
# The installer under wine, in a fresh private WINEPREFIX (build-windows/wine-msi): two
# packages of the same programs, 1.0.0 and 1.0.1 (its agent marked at the end, so that its
# replacement shows), built by scripts/windows-msi.sh.
#
#   scripts/windows-msi-test.sh [--only install | --only running]
#
# Install pass, no agent running during msiexec: install 1.0.0 silently (files, Start menu
# shortcut, Run value, uninstall entry), start the installed agent once (its state file),
# upgrade to 1.0.1, refuse a downgrade to 1.0.0 with nothing changed, uninstall (program,
# shortcut, Run value and entry gone, the state file left).
# Running pass: upgrade and uninstall while the installed agent runs; the installer must end
# it first and replace or remove its exe.
# Every upgrade and uninstall runs the installed `saldex-agent.exe --quit`: the install pass
# needs it to return at once when no agent runs, the running pass to end the running one.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-windows
passes=(install running)
case "${1:-} ${2:-}" in
  " ") ;;
  "--only install" | "--only running") passes=("$2") ;;
  *) echo "windows-msi-test: unknown arguments '$*' (--only install, --only running)" >&2; exit 2 ;;
esac

work=$PWD/$build/msi-test
rm -rf "$work"
mkdir -p "$work/p100" "$work/p101"
bash scripts/windows-msi.sh --version 1.0.0 --output "$work/saldex-agent-1.0.0.msi"
for p in p100 p101; do
  cp "$build/saldex-agent.exe" "$build/cmd/saldex-cli/saldex-cli.exe" "$build/agent-resources/saldex-agent.ico" "$work/$p/"
done
printf '\nsaldex-msi-test 1.0.1\n' >>"$work/p101/saldex-agent.exe"
bash scripts/windows-msi.sh --version 1.0.1 --programs "$work/p101" --output "$work/saldex-agent-1.0.1.msi"
product_code() { msiinfo export "$1" Property | sed -n 's/^ProductCode\t\(.*\)\r$/\1/p'; }
pc100=$(product_code "$work/saldex-agent-1.0.0.msi")
pc101=$(product_code "$work/saldex-agent-1.0.1.msi")
[[ -n "$pc100" && -n "$pc101" && "$pc100" != "$pc101" ]] || { echo "windows-msi-test: product codes '$pc100' '$pc101'" >&2; exit 1; }

# winemenubuilder would turn the Start menu shortcut into a .desktop file in the real HOME.
export WINEPREFIX=$PWD/$build/wine-msi WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
rm -rf "$WINEPREFIX"
mkdir -p "$WINEPREFIX"
agent_pid="" xvfb_pid=""
cleanup() {
  [[ -n "$agent_pid" ]] && kill "$agent_pid" 2>/dev/null || true
  wineserver -k 2>/dev/null || true
  [[ -n "$xvfb_pid" ]] && kill "$xvfb_pid" 2>/dev/null || true
}
trap cleanup EXIT
# The agent is a desktop program: it needs a display (any free one), as Windows always has.
Xvfb -displayfd 5 -screen 0 1024x768x24 -nolisten tcp 5>"$work/display" 2>"$work/xvfb.err" &
xvfb_pid=$!
for _ in $(seq 100); do [[ -s "$work/display" ]] && break; sleep 0.1; done
[[ -s "$work/display" ]] || { echo "windows-msi-test: Xvfb named no display: $(cat "$work/xvfb.err")" >&2; exit 1; }
export DISPLAY=:$(cat "$work/display")
wineserver -p
wineboot -i 2>/dev/null

winvar() { wine cmd /c "echo %$1%" 2>/dev/null | tr -d '\r'; }
local_app_data=$(winvar LOCALAPPDATA)
app_data=$(winvar APPDATA)
install_win="$local_app_data\\Programs\\Saldex Agent"
install_dir=$(winepath -u "$install_win" 2>/dev/null)
shortcut=$(winepath -u "$app_data\\Microsoft\\Windows\\Start Menu\\Programs\\Saldex Agent.lnk" 2>/dev/null)
state_file=$(winepath -u "$app_data\\SaldexAgent\\state.json" 2>/dev/null)
run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
run_expected="\"$install_win\\saldex-agent.exe\" --minimized"
files=(saldex-agent.exe saldex-cli.exe WebView2Loader.dll WebView2-LICENSE.txt)

failures=()
fail() { failures+=("$pass: $*"); echo "windows-msi-test: FAILED ($pass): $*" >&2; }
step() { echo "windows-msi-test: $pass: $*" >&2; }

# (No `| grep -q` anywhere: under pipefail the writer's SIGPIPE would fail the check.)
alive() { [[ -n "$1" && "$(ps -o stat= -p "$1" 2>/dev/null)" =~ ^[^Z] ]]; }
not_alive() { ! alive "$1"; }
# Polls COMMAND up to SECONDS; true as soon as it holds.
wait_for() {
  local seconds=$1
  shift
  local deadline=$((SECONDS + seconds))
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.1
  done
}
# The processes of this prefix whose command line holds TEXT.
prefix_pids() {
  local p environ cmdline
  for p in /proc/[0-9]*; do
    environ=$(tr '\0' '\n' 2>/dev/null <"$p/environ") || continue
    [[ $'\n'"$environ"$'\n' == *$'\n'"WINEPREFIX=$WINEPREFIX"$'\n'* ]] || continue
    cmdline=$(tr '\0' ' ' 2>/dev/null <"$p/cmdline") || continue
    [[ "$cmdline" == *"$1"* ]] && echo "${p#/proc/}"
  done
  return 0
}

# Ends this prefix's `saldex-agent.exe --quit` processes; true once process PID has ended.
end_quit_then_gone() {
  local hung
  hung=$(prefix_pids 'saldex-agent.exe --quit')
  [[ -z "$hung" ]] || kill $hung 2>/dev/null || true
  not_alive "$1"
}

# Silent msiexec with a verbose log per run, allowed SECONDS: sets rc (wine passes it on modulo
# 256: 1603 is 67) and log. An installed agent that does not end on --quit holds msiexec in
# its custom action: past the limit that is a failure, and the --quit processes are ended
# (an upgrade runs one more in the old version's removal) so that the run can finish.
runs=0 rc=0 log=""
msiexec() {
  local limit=$1 pid
  shift
  runs=$((runs + 1))
  log=$work/msiexec-$runs.log
  rc=0
  wine msiexec "$@" /qn /l*v "$(winepath -w "$log" 2>/dev/null)" >/dev/null 2>&1 &
  pid=$!
  if ! wait_for "$limit" not_alive "$pid"; then
    fail "msiexec $1 $(basename "$2") did not end within $limit s: 'saldex-agent.exe --quit' (pid $(echo $(prefix_pids 'saldex-agent.exe --quit'))) did not return"
    wait_for 30 end_quit_then_gone "$pid" || kill "$pid" 2>/dev/null || true
  fi
  wait "$pid" || rc=$?
}

reg_value() { # KEY NAME: the value's data, or nothing
  local out
  out=$(wine reg query "$1" /v "$2" 2>/dev/null) || return 0
  tr -d '\r' <<<"$out" | sed -n "s/^ *$2 *REG_[A-Z_]* *//p"
}
uninstall_version() { # PRODUCTCODE: DisplayVersion of its uninstall entry, in HKCU or HKLM (wine 8 writes HKLM)
  local root v
  for root in HKCU HKLM; do
    v=$(reg_value "$root\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\$1" DisplayVersion)
    [[ -n "$v" ]] && { echo "$v"; return; }
  done
}

# Starts the installed agent minimized; ready once it has written its state file (after its
# single-instance lock and its autostart check). Its stdin stays open: the headless front
# ends its calls at end of input.
start_agent() {
  rm -f "$state_file"
  mkfifo "$work/agent-in"
  wine "$install_dir/saldex-agent.exe" --minimized <"$work/agent-in" >"$work/agent.log" 2>&1 &
  agent_pid=$!
  exec 3>"$work/agent-in"
  rm -f "$work/agent-in"
  wait_for 60 test -s "$state_file" || { fail "the installed agent wrote no state file within 60 s"; return 1; }
  alive "$agent_pid" || { fail "the installed agent ended at its start: $(cat "$work/agent.log")"; return 1; }
}
stop_agent() { # what the running pass expects the installer to do
  exec 3>&-
  if alive "$agent_pid"; then
    kill "$agent_pid" 2>/dev/null || true
    wait_for 10 not_alive "$agent_pid" || kill -KILL "$agent_pid" 2>/dev/null || true
  fi
  wait "$agent_pid" 2>/dev/null || true
  agent_pid=""
}

payload_is() { # VERSION: the installed agent is that package's
  cmp -s "$install_dir/saldex-agent.exe" "$work/p${1//./}/saldex-agent.exe"
}

check_installed() { # VERSION PRODUCTCODE
  local f v
  for f in "${files[@]}"; do [[ -f "$install_dir/$f" ]] || fail "$1: $f is not installed in $install_dir"; done
  payload_is "$1" || fail "$1: the installed saldex-agent.exe is not the one of $1"
  [[ -f "$shortcut" ]] || fail "$1: no Start menu shortcut $shortcut"
  # A plain shortcut to the installed exe (an advertised one names no path).
  if [[ -f "$shortcut" && "$(strings -a "$shortcut"; strings -a -el "$shortcut")" != *"$install_win\\saldex-agent.exe"* ]]; then
    fail "$1: the shortcut does not point to $install_win\\saldex-agent.exe"
  fi
  v=$(reg_value "$run_key" SaldexAgent)
  [[ "$v" == "$run_expected" ]] || fail "$1: Run value SaldexAgent is '$v', expected '$run_expected'"
  v=$(uninstall_version "$2")
  [[ "$v" == "$1" ]] || fail "$1: uninstall entry {$2} shows version '$v'"
}

check_removed() {
  [[ ! -e "$install_dir" ]] || fail "uninstall left $install_dir: $(ls -A "$install_dir" | tr '\n' ' ')"
  [[ ! -e "$shortcut" ]] || fail "uninstall left the shortcut"
  [[ -z "$(reg_value "$run_key" SaldexAgent)" ]] || fail "uninstall left the Run value"
  [[ -z "$(reg_value 'HKCU\Software\Saldex\Saldex Agent' InstallDir)" ]] || fail "uninstall left the installed folder's registry value"
  [[ -z "$(uninstall_version "$pc100")$(uninstall_version "$pc101")" ]] || fail "uninstall left an uninstall entry"
  [[ -s "$state_file" ]] || fail "uninstall removed the user's state file"
}

install_pass() {
  step "install 1.0.0"
  msiexec 30 /i "$work/saldex-agent-1.0.0.msi"
  [[ "$rc" == 0 ]] || fail "install 1.0.0: msiexec exit code $rc"
  check_installed 1.0.0 "$pc100"

  step "start the installed agent"
  if start_agent; then
    # The agent's own autostart check leaves the installer's value as it is.
    [[ "$(reg_value "$run_key" SaldexAgent)" == "$run_expected" ]] || fail "the agent rewrote the Run value: $(reg_value "$run_key" SaldexAgent)"
  fi
  stop_agent

  step "upgrade to 1.0.1"
  msiexec 30 /i "$work/saldex-agent-1.0.1.msi"
  [[ "$rc" == 0 ]] || fail "upgrade to 1.0.1: msiexec exit code $rc"
  check_installed 1.0.1 "$pc101"
  [[ -z "$(uninstall_version "$pc100")" ]] || fail "upgrade to 1.0.1 left the entry of 1.0.0"

  step "downgrade to 1.0.0 (refused)"
  msiexec 30 /i "$work/saldex-agent-1.0.0.msi"
  [[ "$rc" == 67 ]] || fail "downgrade to 1.0.0: msiexec exit code $rc, expected 67 (1603)"
  check_installed 1.0.1 "$pc101"
  [[ -z "$(uninstall_version "$pc100")" ]] || fail "the refused downgrade registered 1.0.0"
  # wine 8 logs no text of a failed launch condition: the package itself must carry the Czech one.
  [[ "$(msiinfo export "$work/saldex-agent-1.0.0.msi" LaunchCondition)" == *$'NOT WIX_DOWNGRADE_DETECTED\tNa tomto počítači je už nainstalovaná novější verze'* ]] ||
    fail "the package's downgrade message is not the Czech one"

  step "uninstall"
  msiexec 30 /x "$work/saldex-agent-1.0.1.msi"
  [[ "$rc" == 0 ]] || fail "uninstall: msiexec exit code $rc"
  check_removed
}

running_pass() {
  step "install 1.0.0"
  msiexec 30 /i "$work/saldex-agent-1.0.0.msi"
  [[ "$rc" == 0 ]] || { fail "install 1.0.0: msiexec exit code $rc"; return; }
  start_agent || { stop_agent; return; }

  step "upgrade to 1.0.1 while the agent runs"
  msiexec 90 /i "$work/saldex-agent-1.0.1.msi"
  # --quit waits until the instance has gone; its Unix process may take a moment longer.
  if ! wait_for 10 not_alive "$agent_pid"; then
    fail "the upgrade did not end the running agent (msiexec exit code $rc; 194 is 3010: replaced at the next restart)"
  fi
  [[ "$rc" == 0 ]] || fail "upgrade while running: msiexec exit code $rc"
  payload_is 1.0.1 || fail "upgrade while running: the installed exe was not replaced"
  stop_agent
  check_installed 1.0.1 "$pc101"

  step "uninstall while the agent runs"
  start_agent || { stop_agent; return; }
  msiexec 90 /x "$work/saldex-agent-1.0.1.msi"
  wait_for 10 not_alive "$agent_pid" || fail "the uninstall did not end the running agent (msiexec exit code $rc)"
  [[ "$rc" == 0 ]] || fail "uninstall while running: msiexec exit code $rc"
  stop_agent
  check_removed
}

start=$SECONDS
for pass in "${passes[@]}"; do
  "${pass}_pass"
done
if ((${#failures[@]})); then
  printf 'windows-msi-test: FAILED: %s\n' "${failures[@]}" >&2
  if [[ "${failures[*]}" == *"--quit' (pid"*"did not return"* ]]; then
    echo "windows-msi-test: the installed 'saldex-agent.exe --quit' did not return: the agent does not know" \
      "--quit (the shell's part) or hangs in it" >&2
  fi
  if [[ "${failures[*]}" == *"did not end the running agent"* ]]; then
    echo "windows-msi-test: a running agent was not ended: either 'saldex-agent.exe --quit' (the shell's part) does" \
      "not end it, or the installer did not run it (QuitAgent in packaging/saldex-agent.wxs)" >&2
  fi
  exit 1
fi
echo "windows-msi-test: the installer passed under wine (${passes[*]}), $((SECONDS - start)) s after the packages were built" >&2
