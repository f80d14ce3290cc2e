#!/usr/bin/env bash
# Prints every thread's stack of a program running under wine (in the current WINEPREFIX),
# with the program's own frames named from its symbol table: the failure paths of the wine
# tests call it, so that a hang or a crash leaves more than a timeout behind.
#   wine-backtrace.sh PROGRAM.exe PATH/TO/PROGRAM.exe
set -uo pipefail
name=$1 exe=$2
wpid=$(winedbg --command "info process" 2>/dev/null | grep -F "'$name'" | awk '{print $1}' | tr -d '=' | head -1)
if [[ -z "$wpid" ]]; then
  echo "wine-backtrace: $name does not run (any more)" >&2
  exit 0
fi
echo "--- every thread of $name (wine pid $wpid):"
# "bt all" walks every process of the prefix; only the program's blocks are kept.
timeout 60 winedbg --command "bt all" 2>&1 | python3 -c '
import bisect, re, subprocess, sys
exe, wpid = sys.argv[1], int(sys.argv[2], 16)
syms = []
out = subprocess.run(["x86_64-w64-mingw32-nm", "-n", "-C", exe], capture_output=True, text=True).stdout
for line in out.splitlines():
    p = line.split(None, 2)
    if len(p) == 3 and p[1] in "tTwW":
        syms.append((int(p[0], 16), p[2]))
starts = [a for a, _ in syms]
ours = False
for line in sys.stdin:
    line = line.rstrip("\n")
    block = re.match(r"Backtracing for thread \w+ in process (\w+)", line)
    if block:
        ours = int(block.group(1), 16) == wpid
    if not ours:
        continue
    m = re.search(r"in [\w.-]+ \(\+0x([0-9a-f]+)\)", line)
    if m and syms and "saldex" in line:
        a = 0x140000000 + int(m.group(1), 16)
        i = bisect.bisect_right(starts, a) - 1
        if i >= 0:
            line = line[: m.start()] + "in " + syms[i][1][:200] + "+" + hex(a - syms[i][0])
    if line.startswith(("Backtrac", "=>", "  ")):
        print(line)
' "$exe" "$wpid"
