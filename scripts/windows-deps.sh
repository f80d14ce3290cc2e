#!/usr/bin/env bash
# Cross-builds the libraries that the Windows build of the agent links, from Debian's
# source packages with mingw-w64, into a prefix outside the clone:
# ${SALDEX_WINDEPS:-$HOME/.cache/saldex-windeps}. Debian ships no Windows builds of
# OpenSSL or curl. A prefix whose stamp names this recipe is reused as it is; any other
# is rebuilt from scratch. Prints the prefix on stdout.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
prefix=${SALDEX_WINDEPS:-$HOME/.cache/saldex-windeps}
# Raise when anything below changes what lands in the prefix.
recipe="saldex-windeps 1"

# The WebView2 SDK: a NuGet package, pinned and checked by its SHA-256, restored with the
# .NET SDK's own client into a folder of its own (its headers and the loader DLL that ships
# beside the agent). Kept apart from the libraries below, which take minutes to build.
webview2_version=1.0.2903.40
webview2_sha256=ef128016dd1e51c59178c827ed5b8aa3322c57afa8675d930f8109505542ad74
webview2_dir=$prefix/webview2
fetch_webview2() {
  [[ -f "$webview2_dir/stamp" && "$(cat "$webview2_dir/stamp")" == "$webview2_version" ]] && return 0
  command -v dotnet >/dev/null || { echo "windows-deps: the .NET SDK (dotnet) is needed for the WebView2 SDK" >&2; return 1; }
  local w
  w=$(mktemp -d)
  cat >"$w/fetch.csproj" <<PROJ
<Project Sdk="Microsoft.NET.Sdk">
  <PropertyGroup><TargetFramework>net$(dotnet --version | cut -d. -f1).0</TargetFramework><EnableDefaultItems>false</EnableDefaultItems></PropertyGroup>
  <ItemGroup><PackageDownload Include="Microsoft.Web.WebView2" Version="[$webview2_version]" /></ItemGroup>
</Project>
PROJ
  DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1 dotnet restore "$w/fetch.csproj" --packages "$w/packages" >"$w/restore.log" 2>&1 ||
    { cat "$w/restore.log" >&2; rm -rf "$w"; return 1; }
  local pkg=$w/packages/microsoft.web.webview2/$webview2_version
  echo "$webview2_sha256  $pkg/microsoft.web.webview2.$webview2_version.nupkg" | sha256sum -c --quiet - ||
    { echo "windows-deps: the WebView2 package does not match its pinned SHA-256" >&2; rm -rf "$w"; return 1; }
  rm -rf "$webview2_dir"
  mkdir -p "$webview2_dir/include" "$webview2_dir/x64"
  cp "$pkg/build/native/include/WebView2.h" "$pkg/build/native/include/WebView2EnvironmentOptions.h" "$webview2_dir/include/"
  cp "$pkg/build/native/x64/WebView2Loader.dll" "$pkg/LICENSE.txt" "$webview2_dir/x64/"
  echo "$webview2_version" >"$webview2_dir/stamp"
  rm -rf "$w"
}

if [[ -f "$prefix/stamp" && "$(cat "$prefix/stamp")" == "$recipe" ]]; then
  fetch_webview2
  echo "$prefix"
  exit 0
fi
echo "windows-deps: building into $prefix" >&2
rm -rf "$prefix"
mkdir -p "$prefix"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
jobs=2
host=x86_64-w64-mingw32

# shellcheck source=deps-common.sh
source "$root/scripts/deps-common.sh"
# The security pocket's newest source may be missing from the mirror; the release's is kept.
debian_sources "$work" openssl/bookworm curl/bookworm snappy/bookworm pugixml/bookworm cpp-httplib/bookworm
src=$work/src

toolchain=$root/cmake/mingw-w64.cmake
cmake_build() { # source dir, build dir, options…
  cmake -S "$1" -B "$2" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DSALDEX_WINDEPS="$prefix" -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF "${@:3}" >/dev/null
  cmake --build "$2" -j$jobs >/dev/null
  cmake --install "$2" >/dev/null
}

# OpenSSL: the libraries only; no loadable modules or engines, which a static program cannot use.
unpack "$work" openssl
(cd "$src/openssl" &&
  CC=gcc-posix ./Configure mingw64 --cross-compile-prefix=$host- --prefix="$prefix" --libdir=lib \
    no-shared no-tests no-module no-engine -D_WIN32_WINNT=0x0A00 >/dev/null &&
  make -s -j$jobs build_libs >/dev/null 2>&1 && make -s install_dev >/dev/null)

# libcurl over the OpenSSL above; the agent sets the system's CA store itself.
unpack "$work" curl
cmake_build "$src/curl" "$work/curl" "${curl_options[@]}" -DOPENSSL_ROOT_DIR="$prefix" -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none

# snappy: Debian's patches make its CMake emit the library twice; only the inline fix is applied.
unpack "$work" snappy --skip-patches
patch -s -d "$src/snappy" -p1 <"$src/snappy/debian/patches/0001-Add-inline-with-SNAPPY_ATTRIBUTE_ALWAYS_INLINE.patch"
cmake_build "$src/snappy" "$work/snappy" -DSNAPPY_BUILD_TESTS=OFF -DSNAPPY_BUILD_BENCHMARKS=OFF

unpack "$work" pugixml
cmake_build "$src/pugixml" "$work/pugixml" -DPUGIXML_BUILD_TESTS=OFF

cmake_build /usr/src/googletest "$work/googletest" -Dgtest_disable_pthreads=OFF

# cpp-httplib: Debian's binary package splits the header; its source has the whole one.
unpack "$work" cpp-httplib
mkdir -p "$prefix/include"
cp "$src/cpp-httplib/httplib.h" "$prefix/include/"
# Header-only libraries come from the Linux packages; the cross compiler must not search
# /usr/include itself (glibc's headers), so only these folders are linked in.
for h in /usr/include/asio /usr/include/asio.hpp /usr/include/nlohmann /usr/include/fmt /usr/include/toml++; do
  ln -s "$h" "$prefix/include/"
done

fetch_webview2
echo "$recipe" >"$prefix/stamp"
echo "windows-deps: done ($(du -sh "$prefix" | cut -f1))" >&2
echo "$prefix"
