#!/usr/bin/env bash
# Installs the Debian packages that are missing. With --run only what building and running
# the agent and its stand-ins needs; without it also the tools of the tests, the fuzzers
# and the Windows compile check.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates tzdata
  libssl-dev openssl zlib1g-dev libasio-dev libtomlplusplus-dev nlohmann-json3-dev
  libpugixml-dev libcpp-httplib-dev libsnappy-dev libfmt-dev
  libsecret-1-dev gnome-keyring dbus
  # The small libcurl that the programs link is built from Debian's source (scripts/linux-deps.sh).
  dpkg-dev
  # The desktop window, its tray icon, and the icon drawn from its SVG at build time.
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev librsvg2-bin
  # The demo shows a data pack sent through a tunnel with curl.
  curl
  # The build finds the test frameworks even when only the agent is built.
  libgtest-dev libgmock-dev libbenchmark-dev
)
if [[ "${1:-}" != "--run" ]]; then
  # chromium: the browser front's end-to-end test; the window's tests run under Xvfb, type
  # with xdotool, stand in for the notification server with python3-dbusmock, picture with import.
  packages+=(libsecret-tools clang-16 libclang-rt-16-dev g++-mingw-w64-x86-64 chromium
    xvfb xdotool python3-dbusmock imagemagick)
  # The Windows build and its tests under wine (scripts/windows-*.sh).
  packages+=(libz-mingw-w64-dev googletest wine wine64)
  # The Windows installer (wixl) and reading it back (msiinfo).
  packages+=(msitools wixl)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

# The front-end's tools need Node.js 20.19 or newer (the window embeds the built front-end).
# Where the system has none that new (Debian 12's own is 18), Debian's nodejs and npm only
# fetch a pinned runtime from the npm registry (scripts/node-runtime.sh), whose launchers go
# to /usr/local/bin, ahead of /usr/bin on Debian's PATH, so that every later step finds them:
# the scripts, CMake's find_program, a shell.
node_new_enough() {
  "$1" -e 'const [a, b] = process.versions.node.split(".").map(Number); process.exit(a > 20 || (a == 20 && b >= 19) ? 0 : 1)' 2>/dev/null
}
private_node=0
if ! command -v node >/dev/null || ! node_new_enough node; then
  private_node=1
  for p in nodejs npm; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
fi

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}" >&2
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

if ((private_node)); then
  prefix=$(bash "$(dirname "$0")/node-runtime.sh")
  marker="# Written by the Saldex Agent's scripts/setup.sh"
  for tool in node npm npx; do
    launcher=/usr/local/bin/$tool
    if [[ -e "$launcher" ]] && ! grep -qsF "$marker" "$launcher"; then
      echo "setup: $launcher is not ours and its Node.js is older than 20.19; remove it or install a newer one" >&2
      exit 1
    fi
    # npm and npx run node through PATH (#!/usr/bin/env node), so the runtime's bin/ goes first.
    printf '#!/bin/sh\n%s: Node.js for the front-end (scripts/node-runtime.sh)\nPATH="%s/bin:$PATH"\nexport PATH\nexec "%s/bin/%s" "$@"\n' \
      "$marker" "$prefix" "$prefix" "$tool" | $SUDO tee "$launcher.new" >/dev/null
    $SUDO chmod 755 "$launcher.new"
    $SUDO mv -f "$launcher.new" "$launcher"
  done
  hash -r
fi
node_new_enough node || {
  echo "setup: the front-end needs Node.js 20.19 or newer, found $(node --version 2>&1) at $(command -v node)" \
    "(with Node.js from scripts/node-runtime.sh, /usr/local/bin must come before /usr/bin on PATH)" >&2
  exit 1
}
