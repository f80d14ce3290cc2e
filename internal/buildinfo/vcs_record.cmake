# Writes OUTPUT with the version-control record of SOURCE_DIR (empty outside a git checkout).
find_package(Git QUIET)
set(entries "")
if(GIT_FOUND AND EXISTS "${SOURCE_DIR}/.git")
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} rev-parse HEAD
    OUTPUT_VARIABLE revision OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc1)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env TZ=UTC
      ${GIT_EXECUTABLE} -C ${SOURCE_DIR} log -1 --date=format-local:%Y-%m-%dT%H:%M:%SZ --format=%cd
    OUTPUT_VARIABLE committed OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc2)
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} status --porcelain --untracked-files=no
    OUTPUT_VARIABLE dirty OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc3)
  if(rc1 EQUAL 0 AND rc2 EQUAL 0 AND revision MATCHES "^[0-9a-f]+$")
    set(modified "false")
    if(rc3 EQUAL 0 AND NOT dirty STREQUAL "")
      set(modified "true")
    endif()
    set(entries "{\"vcs\", \"git\"}, {\"vcs.revision\", \"${revision}\"}, {\"vcs.time\", \"${committed}\"}, {\"vcs.modified\", \"${modified}\"}")
  endif()
endif()
set(content "// Generated at build time.\n#pragma once\n#include <map>\n#include <string>\nstatic const std::map<std::string, std::string> kVcsRecord = {${entries}};\n")
file(WRITE "${OUTPUT}.tmp" "${content}")
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different "${OUTPUT}.tmp" "${OUTPUT}")
file(REMOVE "${OUTPUT}.tmp")
