#!/usr/bin/env bash
# Compiles the Windows side of the portable modules with the mingw-w64 cross compiler
# (syntax and types only: Debian has no Windows builds of curl or OpenSSL to link with),
# so the *_windows.cpp files cannot rot unseen on a Linux-only CI.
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
cmake -DSOURCE_DIR="$PWD" -DOUTPUT="$shim/vcs_record.h" -P internal/buildinfo/vcs_record.cmake

portable_modules=(core platform config buildinfo secrets)
files=()
for m in "${portable_modules[@]}"; do
  for f in internal/$m/*.cpp; do
    case "$f" in *_test.cpp|*_fuzz.cpp|*_posix.cpp|*_linux.cpp) continue ;; esac
    files+=("$f")
  done
done
for f in internal/*/*_windows.cpp; do
  [[ " ${files[*]} " == *" $f "* ]] || files+=("$f")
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
