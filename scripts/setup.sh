#!/usr/bin/env bash
# Installs the Debian packages that are missing. With --run only what building and running
# the agent and its stand-ins needs; without it also the tools of the tests, the fuzzers
# and the Windows compile check.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates tzdata
  libssl-dev openssl libcurl4-openssl-dev libasio-dev libtomlplusplus-dev nlohmann-json3-dev
  libpugixml-dev libcpp-httplib-dev libsnappy-dev libfmt-dev
  libsecret-1-dev gnome-keyring dbus
  # The build finds the test frameworks even when only the agent is built.
  libgtest-dev libgmock-dev libbenchmark-dev
)
if [[ "${1:-}" != "--run" ]]; then
  packages+=(libsecret-tools clang-16 libclang-rt-16-dev g++-mingw-w64-x86-64)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}" >&2
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
