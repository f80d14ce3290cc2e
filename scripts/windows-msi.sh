#!/usr/bin/env bash
# Builds the Windows installer build-windows/saldex-agent-<version>.msi: a per-user MSI
# (packaging/saldex-agent.wxs, wixl) of saldex-agent.exe, saldex-cli.exe and the WebView2
# loader, built into build-windows/ as scripts/windows-test.sh configures it.
#
#   scripts/windows-msi.sh [--version X.Y.Z] [--programs DIR] [--output FILE]
#
# --version   the package's version; by default the build's SALDEX_VERSION when it is vX.Y.Z
#             or X.Y.Z, else 0.1.0. Windows Installer compares only these three numbers, so
#             every release needs a higher one.
# --programs  take saldex-agent.exe, saldex-cli.exe and saldex-agent.ico from DIR instead of
#             building them (the installer test packs a changed program this way).
# --output    where the MSI goes instead of build-windows/saldex-agent-<version>.msi.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=build-windows
wxs=$root/packaging/saldex-agent.wxs

version="" programs="" output=""
while (($#)); do
  case "$1" in
    --version) version=${2:?--version needs X.Y.Z}; shift 2 ;;
    --programs) programs=$(cd "${2:?--programs needs a folder}" && pwd); shift 2 ;;
    --output) output=${2:?--output needs a file}; shift 2 ;;
    *) echo "windows-msi: unknown argument $1 (see the head of $0)" >&2; exit 2 ;;
  esac
done

bash scripts/setup.sh
SALDEX_WINDEPS=$(bash scripts/windows-deps.sh)
export SALDEX_WINDEPS

if [[ -z "$programs" ]]; then
  launcher=()
  command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_UNITY_BUILD=ON -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
    "${launcher[@]}" >/dev/null
  cmake --build "$build" -j2 --target saldex-agent saldex-cli
fi

if [[ -z "$version" ]]; then
  built=$(sed -n 's/^SALDEX_VERSION:STRING=//p' "$build/CMakeCache.txt" 2>/dev/null || true)
  version=0.1.0
  [[ "$built" =~ ^v?([0-9]+\.[0-9]+\.[0-9]+)$ ]] && version=${BASH_REMATCH[1]}
fi
# ProductVersion: major and minor up to 255, build up to 65535.
if ! [[ "$version" =~ ^([0-9]+)\.([0-9]+)\.([0-9]+)$ ]] ||
  ((10#${BASH_REMATCH[1]} > 255 || 10#${BASH_REMATCH[2]} > 255 || 10#${BASH_REMATCH[3]} > 65535)); then
  echo "windows-msi: the version must be X.Y.Z (X and Y at most 255, Z at most 65535), not '$version'" >&2
  exit 2
fi
output=${output:-$build/saldex-agent-$version.msi}

# One product code per version, derived from the upgrade code: the same version built twice is
# the same product (Windows refuses to install it over a different build of itself instead of
# registering the product twice), each new version a new one, as a major upgrade needs.
upgrade_code=$(sed -n 's/.*UpgradeCode="\([0-9A-Fa-f-]*\)".*/\1/p' "$wxs")
product_code=$(python3 -c 'import sys, uuid; print(str(uuid.uuid5(uuid.UUID(sys.argv[1]), "saldex-agent " + sys.argv[2])).upper())' \
  "$upgrade_code" "$version")

# wixl reads the files from its working folder, under the names the package installs.
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
if [[ -n "$programs" ]]; then
  cp "$programs/saldex-agent.exe" "$programs/saldex-cli.exe" "$programs/saldex-agent.ico" "$stage/"
else
  cp "$build/saldex-agent.exe" "$build/cmd/saldex-cli/saldex-cli.exe" "$build/agent-resources/saldex-agent.ico" "$stage/"
fi
# The loader's BSD licence asks binary redistributions to carry its notice.
cp "$SALDEX_WINDEPS/webview2/x64/WebView2Loader.dll" "$stage/"
cp "$SALDEX_WINDEPS/webview2/x64/LICENSE.txt" "$stage/WebView2-LICENSE.txt"

# wixl leaves out an attribute it does not know, at best with a warning: any warning fails.
(cd "$stage" && wixl -a x64 -D Version="$version" -D ProductCode="$product_code" -o package.msi "$wxs") 2>"$stage/wixl.log" ||
  { cat "$stage/wixl.log" >&2; exit 1; }
if [[ -s "$stage/wixl.log" ]]; then
  cat "$stage/wixl.log" >&2
  echo "windows-msi: wixl warned about $wxs (see above)" >&2
  exit 1
fi
# What wixl cannot write (see the end of the .wxs): the database's code page, the summary's
# language, then the queries.
printf '\r\n\r\n1250\t_ForceCodepage\r\n' >"$stage/_ForceCodepage.idt"
queries=(-i "$stage/_ForceCodepage.idt")
while IFS= read -r query; do queries+=(-q "$query"); done < <(sed -n 's/^ *after-wixl: //p' "$wxs")
# -s takes the rest of the line (its last, optional argument would be the package code).
msibuild "$stage/package.msi" "${queries[@]}" -s "Saldex Agent $version" Saldex "x64;1029"

mkdir -p "$(dirname "$output")"
mv "$stage/package.msi" "$output"
echo "windows-msi: $output (version $version, product code {$product_code})" >&2
