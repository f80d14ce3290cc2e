# cmake -DVERSION=<SALDEX_VERSION> -DSOURCE_DIR=<clone> -DOUTPUT=<agent_version.h> -P version_rc.cmake
# The version record's values as buildinfo shows the version: the build's version, else the
# first 7 characters of the git revision, else "dev". Windows wants four numbers beside the
# text: those of a vX.Y.Z or vX.Y.Z.W version, 0.0.0.0 for any other. Run at every build;
# OUTPUT is only rewritten when it changes.
cmake_minimum_required(VERSION 3.25)
set(text "${VERSION}")
if(text STREQUAL "")
  set(text "dev")
  find_package(Git QUIET)
  if(GIT_FOUND AND EXISTS "${SOURCE_DIR}/.git")
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} rev-parse HEAD
      OUTPUT_VARIABLE revision OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
    if(rc EQUAL 0 AND revision MATCHES "^[0-9a-f]+$")
      string(SUBSTRING "${revision}" 0 7 text)
    endif()
  endif()
endif()
set(numbers "0,0,0,0")
if(text MATCHES "^v?([0-9]+)\\.([0-9]+)\\.([0-9]+)(\\.([0-9]+))?$")
  set(parts ${CMAKE_MATCH_1} ${CMAKE_MATCH_2} ${CMAKE_MATCH_3})
  if("${CMAKE_MATCH_5}" STREQUAL "")
    list(APPEND parts 0)
  else()
    list(APPEND parts ${CMAKE_MATCH_5})
  endif()
  # Each number is 16 bits in the record.
  set(fits TRUE)
  foreach(p IN LISTS parts)
    string(LENGTH "${p}" len)
    if(len GREATER 5 OR p GREATER 65535)
      set(fits FALSE)
    endif()
  endforeach()
  if(fits)
    # Without leading zeros, which the resource compiler would read as octal.
    set(clean "")
    foreach(p IN LISTS parts)
      math(EXPR p "${p} + 0")
      list(APPEND clean ${p})
    endforeach()
    list(JOIN clean "," numbers)
  endif()
endif()
# The text goes into a C string: only what needs no escaping.
string(REGEX REPLACE "[^A-Za-z0-9._+-]" "_" text "${text}")
file(WRITE "${OUTPUT}.tmp" "// Generated at build time by version_rc.cmake.\n"
  "#define SALDEX_RC_VERSION_NUMBERS ${numbers}\n#define SALDEX_RC_VERSION_TEXT \"${text}\"\n")
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different "${OUTPUT}.tmp" "${OUTPUT}")
file(REMOVE "${OUTPUT}.tmp")
