# Cross-builds for 64-bit Windows with mingw-w64. The POSIX thread model of its GCC 12 is
# the one with std::thread and std::mutex. Libraries come from the compiler's own folder
# and the prefix that scripts/windows-deps.sh fills; programs link statically, so each
# .exe runs alone, and tests run through wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

if(DEFINED ENV{SALDEX_WINDEPS})
  set(SALDEX_WINDEPS "$ENV{SALDEX_WINDEPS}")
else()
  set(SALDEX_WINDEPS "$ENV{HOME}/.cache/saldex-windeps")
endif()
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${SALDEX_WINDEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} ${SALDEX_WINDEPS}/lib/pkgconfig)

set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
# FindZLIB would otherwise take the import library of zlib1.dll.
set(ZLIB_USE_STATIC_LIBS ON)
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
