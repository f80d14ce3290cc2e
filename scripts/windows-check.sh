#!/usr/bin/env bash
# Compiles every module of the product and its programs for Windows with the mingw-w64
# cross compiler (syntax and types only: Debian has no Windows builds of curl or OpenSSL
# to link with, so their headers come from the Linux packages), so that neither the
# *_windows.cpp files nor a POSIX-only call in portable code can rot unseen on a
# Linux-only CI.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cxx=x86_64-w64-mingw32-g++-posix

# The cross compiler must not see glibc's /usr/include; header-only libraries come in through links.
shim=$(mktemp -d)
trap 'rm -rf "$shim"' EXIT
ln -s /usr/include/nlohmann "$shim/nlohmann"
ln -s /usr/include/fmt "$shim/fmt"
ln -s /usr/include/asio "$shim/asio"
ln -s /usr/include/asio.hpp "$shim/asio.hpp"
ln -s /usr/include/toml++ "$shim/toml++"
ln -s /usr/include/httplib.h "$shim/httplib.h"
for h in /usr/include/pugi*.hpp; do ln -s "$h" "$shim/"; done
# snappy's public stubs are configured per platform; Windows has no sys/uio.h. Copies,
# not links, so that snappy.h finds the changed stubs beside itself.
cp /usr/include/snappy.h /usr/include/snappy-sinksource.h "$shim/"
sed -e 's|^#if 1  // HAVE_SYS_UIO_H|#if 0  // HAVE_SYS_UIO_H|' -e 's|^#if !1  // !HAVE_SYS_UIO_H|#if !0  // !HAVE_SYS_UIO_H|' \
  /usr/include/snappy-stubs-public.h >"$shim/snappy-stubs-public.h"
ln -s /usr/include/x86_64-linux-gnu/curl "$shim/curl"
# OpenSSL's headers are split between the common and the architecture's folder.
mkdir "$shim/openssl"
ln -s /usr/include/openssl/* /usr/include/x86_64-linux-gnu/openssl/* "$shim/openssl/"
cmake -DSOURCE_DIR="$PWD" -DOUTPUT="$shim/vcs_record.h" -P internal/buildinfo/vcs_record.cmake

# Every source a Windows build compiles: the modules (not the test helpers) and the programs.
files=()
for f in internal/*/*.cpp main.cpp cmd/*/*.cpp; do
  case "$f" in internal/testutil/*|*_test.cpp|*_fuzz.cpp|*_posix.cpp|*_linux.cpp) continue ;; esac
  files+=("$f")
done

failed=0
for f in "${files[@]}"; do
  if ! "$cxx" -std=c++23 -fsyntax-only -Wall -Wextra -Wpedantic -Werror -D_WIN32_WINNT=0x0A00 -DUNICODE -D_UNICODE \
       -DFMT_HEADER_ONLY -Iinternal -isystem "$shim" "$f"; then
    echo "windows-check: $f does not compile for Windows"
    failed=1
  fi
done
((failed == 0)) && echo "windows-check: ${#files[@]} files compile for Windows"
exit $failed
