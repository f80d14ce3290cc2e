#!/usr/bin/env bash
# Builds the agent's programs and the tests of its portable modules and Windows files
# for Windows (mingw-w64, libraries from scripts/windows-deps.sh) and runs them under
# wine in a private, fresh WINEPREFIX; then an end-to-end smoke of saldex-cli.exe against
# the Linux stand-ins (scripts/windows-smoke.sh), the desktop agent's tray, page and
# dialogs (scripts/windows-shell-test.sh) and its installer (scripts/windows-msi-test.sh).
# Every source of the product that a Windows build has is compiled and linked here.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
SALDEX_WINDEPS=$(bash scripts/windows-deps.sh)
export SALDEX_WINDEPS
build=build-windows

# The test executables that run on Windows, each with the cases it leaves out and why.
# Cases about FIFOs, devices and file modes are in *_posix_test.cpp files, not built here.
declare -A skip=(
  [core_test]=""
  [platform_test]=""
  [config_test]=""
  [oauth_test]=""
  [mserver_test]=""
  [frp_test]=""
  [tunnel_test]=""
  [diag_test]=""
  # Picks the zone with an IANA TZ value ("Europe/Prague"), which the Windows C runtime
  # does not read; Windows takes the zone from the system.
  [buildinfo_test]="BuildDate.ShownInLocalTimeOrUnchanged"
  # wine 8 does not hand a root added to the user's store to OpenSSL through libcurl's
  # native CA option; not yet known whether Windows does (to be checked on Windows).
  [http_test]="SendWindows.HttpsTrustsTheSystemStore"
  [api_test]=""
  [secrets_test]=""
  [log_test]=""
  [autostart_test]=""
  [pohoda_test]=""
  [standin_test]=""
  [shell_test]=""
  [agent_resources_test]=""
)
tests=("${!skip[@]}")

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_UNITY_BUILD=ON -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
  "${launcher[@]}" >/dev/null
cmake --build "$build" -j2 --target saldex-agent saldex-cli saldex-tunnel saldex-agent-web pohoda-standin windriver "${tests[@]}"

# A prefix of our own, fresh each run, so no earlier run's credentials or registry values
# play a part; one wineserver for all the runs instead of one per program.
export WINEPREFIX=$PWD/$build/wine WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
rm -rf "$WINEPREFIX"
mkdir -p "$WINEPREFIX"
trap 'wineserver -k 2>/dev/null || true' EXIT
wineserver -p
wineboot -i 2>/dev/null

failed=()
for t in $(printf '%s\n' "${tests[@]}" | sort); do
  exe=$(find "$build" -name "$t.exe" -print -quit)
  filter=()
  [[ -n "${skip[$t]}" ]] && filter=("--gtest_filter=-${skip[$t]}")
  echo "windows-test: $t" >&2
  # A program hung under wine once (core_test, first run of a fresh prefix): bound each run.
  timeout 300 wine "$exe" --gtest_brief=1 "${filter[@]}" || failed+=("$t")
done
# Wine gives a program a console only under a pseudo-terminal: the console cases (skipped
# above, where output is a pipe) run there, and must run, not skip.
console_report=$PWD/$build/console-tests.xml
rm -f "$console_report"
timeout 300 script -qec "wine $(find "$build" -name platform_test.exe -print -quit) --gtest_filter='ConsoleWindows.*' \
  --gtest_output=xml:Z:$console_report" /dev/null </dev/null >/dev/null 2>&1 || true
grep -qE '<testsuites tests="2" failures="0" disabled="0" errors="0"' "$console_report" 2>/dev/null &&
  ! grep -q '<skipped' "$console_report" || failed+=("platform_test (console cases)")
((${#failed[@]} == 0)) || { echo "windows-test: FAILED under wine: ${failed[*]}" >&2; exit 1; }
echo "windows-test: ${#tests[@]} test programs passed under wine" >&2
bash scripts/windows-smoke.sh
# The desktop agent as a user meets it (tray, menu, second launch, file dialog, the page in
# Chromium, Konec, --quit) and its installer; each in a fresh prefix of its own.
wineserver -k 2>/dev/null || true
bash scripts/windows-shell-test.sh
bash scripts/windows-msi-test.sh
