#!/usr/bin/env bash
# End to end under wine: saldex-cli.exe run against the Linux stand-in service and frp
# server, with the Windows build of the POHODA stand-in installed in Czech-named folders.
# It signs in, lists companies, finds POHODA, tests the connection to an mServer, switches
# its tunnel on, sends a data pack through it and ends on Ctrl+C with 0. Runs inside
# scripts/windows-test.sh, which provides the wine prefix and both builds.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/windows-fixture.sh
win=build-windows
cmake --build build --target saldex-standin >/dev/null
work=$(mktemp -d -t saldex-windows-smoke.XXXXXX)
pid="" standin_pid=""
cleanup() {
  [[ -n "$pid" ]] && kill -KILL "$pid" 2>/dev/null
  [[ -n "$standin_pid" ]] && kill "$standin_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "windows-smoke: FAILED: $*" >&2
  echo "--- saldex-cli.exe stdout" >&2
  cat "$work/out" >&2 || true
  echo "--- stderr (last 30 lines)" >&2
  tail -30 "$work/err" >&2 || true
  bash scripts/wine-backtrace.sh saldex-cli.exe "$win/cmd/saldex-cli/saldex-cli.exe" >&2 || true
  exit 1
}

pohoda="$work/Účetnictví/POHODA Účto"
place_demo_pohoda "$pohoda" "$work/fixture.json" "$win/tools/standin/pohoda-standin.exe"

coproc STANDIN { exec build/tools/standin/saldex-standin --fixture "$work/fixture.json"; }
standin_pid=$STANDIN_PID
read -r announce <&"${STANDIN[0]}"
url=$(sed -E 's/.*"url":"([^"]+)".*/\1/' <<<"$announce")
exe_win=$(winepath -w "$pohoda/Pohoda.exe")
cli=(wine "$win/cmd/saldex-cli/saldex-cli.exe")
export LC_ALL=C.UTF-8 SALDEX_URL=$url
: >"$work/out"

# A Czech argument on the command line, and a Czech path in the environment.
picked=$("${cli[@]}" call setPohodaExePath "\"${exe_win//\\/\\\\}\"" 2>"$work/err") || fail "setPohodaExePath: $picked"
[[ "$picked" == *'"found":true'* && "$picked" == *"POHODA Účto"* ]] || fail "setPohodaExePath answered: $picked"

mkfifo "$work/in"
POHODA_EXE=$exe_win "${cli[@]}" run <"$work/in" >"$work/out" 2>"$work/err" &
pid=$!
exec 3>"$work/in"
agent=saldex-cli.exe
source scripts/json-lines.sh
answer() { grep -F "{\"id\":$1," "$work/out"; }

echo '{"id":1,"method":"loginWithPassword","args":["demo","demo"]}' >&3
await '{"id":1,"result":null}'
echo '{"id":2,"method":"listCompaniesPage","args":[1]}' >&3
await '{"id":2,"result":{"companies":[{'
answer 2 | grep -qF 'Pekárna U Mlýna s.r.o.' || fail "the company list lacks the bakery"
echo '{"id":3,"method":"detectPohoda","args":[]}' >&3
await '{"id":3,"result":'
answer 3 | grep -qF '"found":true' || fail "detectPohoda did not find POHODA"
answer 3 | grep -qF 'POHODA Účto' || fail "detectPohoda names another path"
answer 3 | grep -qF 'Pekárna U Mlýna 2025' || fail "detectPohoda lists no mServer"
echo '{"id":4,"method":"startMserver","args":["Pekárna U Mlýna 2025"]}' >&3
await '{"id":4,"result":null}'
for ((i = 0; i < 100; i++)); do
  (exec 4<>"/dev/tcp/127.0.0.1/$mserver_port") 2>/dev/null && break
  sleep 0.2
done
echo "{\"id\":5,\"method\":\"testConnection\",\"args\":[{\"tunnelId\":101,\"username\":\"mserver\",\"pass\":\"demo\",\"ico\":\"12345678\",\"mserverLocalPort\":$mserver_port}]}" >&3
await '{"id":5,"result":{'
answer 5 | grep -qF '"ok":true' || fail "testConnection did not succeed"
echo '{"id":6,"method":"activateTunnel","args":[101]}' >&3
await '{"id":6,"result":{'
answer 6 | grep -qF '"success":true' || fail "activateTunnel did not succeed"
pack=""
for ((i = 0; i < 100; i++)); do
  pack=$(curl -s -H "STW-Authorization: Basic $(printf %s mserver:demo | base64)" \
    --data-binary '<dat:dataPack ico="12345678"/>' "http://127.0.0.1:$remote_port/xml" || true)
  [[ "$pack" == *'state="ok"'* ]] && break
  sleep 0.2
done
[[ "$pack" == *'state="ok"'* ]] || fail "the data pack sent through the tunnel got: $pack"

# Ctrl+C: wine hands SIGINT to the program as the console's Ctrl+C event.
kill -INT "$pid"
for ((i = 0; i < 100; i++)); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.2
done
kill -0 "$pid" 2>/dev/null && fail "saldex-cli.exe still runs 20 s after Ctrl+C"
status=0
wait "$pid" || status=$?
pid=""
((status == 0)) || fail "saldex-cli.exe exited with $status after Ctrl+C"
echo "windows-smoke: saldex-cli.exe signed in, found POHODA in Czech folders, tested and tunnelled, ended on Ctrl+C with 0" >&2
