# cmake -DFRONTEND=<frontend dir> -DNPM=<npm or empty> -DOUT=<file.cpp> -P embed_frontend.cmake
# Builds the front-end (installing its packages first when the lock file is newer than them)
# and writes every file of dist/ into a C++ table of path, bytes and size.
cmake_minimum_required(VERSION 3.25)
if(NOT NPM OR NOT EXISTS "${NPM}")
  message(FATAL_ERROR "The front-end needs Node.js 20.19 or newer with npm, and npm was not found when CMake "
                      "configured this build. Install them (bash scripts/setup.sh does), then configure again.")
endif()
get_filename_component(node_dir "${NPM}" DIRECTORY)
find_program(NODE node HINTS "${node_dir}")
if(NOT NODE)
  message(FATAL_ERROR "The front-end needs Node.js (node) beside npm; none was found on PATH.")
endif()

set(installed "${FRONTEND}/node_modules/.package-lock.json")
if(NOT EXISTS "${installed}" OR "${FRONTEND}/package-lock.json" IS_NEWER_THAN "${installed}")
  execute_process(COMMAND "${NPM}" ci --no-audit --no-fund --loglevel=error
                  WORKING_DIRECTORY "${FRONTEND}" COMMAND_ERROR_IS_FATAL ANY)
endif()
execute_process(COMMAND "${NODE}" node_modules/vite/bin/vite.js build --logLevel warn
                WORKING_DIRECTORY "${FRONTEND}" COMMAND_ERROR_IS_FATAL ANY)

file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${FRONTEND}/dist" "${FRONTEND}/dist/*")
list(SORT files)
if(NOT "index.html" IN_LIST files)
  message(FATAL_ERROR "The front-end build left no dist/index.html in ${FRONTEND}.")
endif()
set(arrays "")
set(entries "")
set(i 0)
foreach(f IN LISTS files)
  file(READ "${FRONTEND}/dist/${f}" hex HEX)
  file(SIZE "${FRONTEND}/dist/${f}" size)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # The trailing 0 keeps an empty file's array legal; size says where the file ends.
  string(APPEND arrays "const unsigned char kFile${i}[] = {${bytes}0};\n")
  string(APPEND entries "    {\"${f}\", kFile${i}, ${size}},\n")
  math(EXPR i "${i} + 1")
endforeach()
file(WRITE "${OUT}.new"
  "// Generated from frontend/dist by embed_frontend.cmake; do not edit.\n"
  "#include \"webui/embedded_files.h\"\n\n"
  "namespace saldex::webui {\n\nnamespace {\n${arrays}}  // namespace\n\n"
  "const EmbeddedFile kEmbeddedFiles[] = {\n${entries}};\n"
  "const std::size_t kEmbeddedFileCount = ${i};\n\n}  // namespace saldex::webui\n")
# An unchanged table keeps its timestamp, so nothing is recompiled.
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different "${OUT}.new" "${OUT}")
file(REMOVE "${OUT}.new")
