# Sourced by the wine end-to-end scripts: the demo's data on loopback ports of our own (so a
# demo or test running beside us is not met), and the Windows POHODA stand-in installed in
# the folder given, answering for the bakery's mServer on its port.
#   place_demo_pohoda POHODA_DIR FIXTURE_OUT POHODA_STANDIN_EXE
# sets mserver_port, frp_port and remote_port, writes the service's fixture to FIXTURE_OUT
# and POHODA_DIR/Pohoda.exe with its pohoda-standin.json.
place_demo_pohoda() {
  local dir=$1 fixture_out=$2 exe=$3
  read -r mserver_port frp_port remote_port < <(python3 -c '
import socket
socks = [socket.socket() for _ in range(3)]
for s in socks: s.bind(("127.0.0.1", 0))
print(*[s.getsockname()[1] for s in socks])')
  mkdir -p "$dir"
  cp "$exe" "$dir/Pohoda.exe"
  python3 - "$fixture_out" "$dir/pohoda-standin.json" "$mserver_port" "$frp_port" "$remote_port" <<'PY'
import json, sys
fixture_out, pohoda_out, mserver, frp, remote = sys.argv[1], sys.argv[2], *map(int, sys.argv[3:])
d = json.load(open("tools/standin/demo/fixture.json"))
d["pohoda"]["instances"][0]["port"] = mserver
d["rest"]["frp"]["serverPort"] = frp
t = d["rest"]["tunnels"][0]
t["mserverLocalPort"], t["remotePort"] = mserver, remote
json.dump(d, open(fixture_out, "w"))
json.dump(d["pohoda"], open(pohoda_out, "w"))
PY
}
