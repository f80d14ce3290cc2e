# The Windows resources of saldex-agent.exe (agent.rc): icon 1 drawn from the shell's SVG at
# the sizes Windows asks for (tray, caption, taskbar, Start menu, Explorer), the version record
# from SALDEX_VERSION, and the manifest. Included by the top-level CMakeLists.txt on Windows.
find_program(SALDEX_RSVG_CONVERT rsvg-convert REQUIRED)
find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(res_dir ${CMAKE_BINARY_DIR}/agent-resources)
set(res_svg ${PROJECT_SOURCE_DIR}/internal/shell/icon.svg)
set(res_ico ${res_dir}/saldex-agent.ico)
set(res_pngs "")
set(res_draw "")
foreach(size 16 20 24 32 40 48 64 256)
  list(APPEND res_pngs ${res_dir}/saldex-agent-${size}.png)
  list(APPEND res_draw COMMAND ${SALDEX_RSVG_CONVERT} -w ${size} -h ${size} -o ${res_dir}/saldex-agent-${size}.png ${res_svg})
endforeach()
add_custom_command(
  OUTPUT ${res_ico}
  BYPRODUCTS ${res_pngs}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${res_dir}
  ${res_draw}
  COMMAND Python3::Interpreter ${CMAKE_CURRENT_LIST_DIR}/pack_ico.py ${res_ico} ${res_pngs}
  DEPENDS ${res_svg} ${CMAKE_CURRENT_LIST_DIR}/pack_ico.py
  COMMENT "Drawing the Windows icon from icon.svg"
  VERBATIM)

# Like buildinfo's record, the version is looked up at every build (the header changes only with it).
add_custom_target(saldex_agent_version_rc
  COMMAND ${CMAKE_COMMAND} -DVERSION=${SALDEX_VERSION} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
          -DOUTPUT=${res_dir}/agent_version.h -P ${CMAKE_CURRENT_LIST_DIR}/version_rc.cmake
  BYPRODUCTS ${res_dir}/agent_version.h
  COMMENT "Recording the version for the Windows version record"
  VERBATIM)

set(res_rc ${CMAKE_CURRENT_LIST_DIR}/agent.rc)
target_sources(saldex-agent PRIVATE ${res_rc})
add_dependencies(saldex-agent saldex_agent_version_rc)
# windres finds the included header, the icon and the manifest through its include folders,
# and reads the script as UTF-8. CMake does not scan .rc files for what they use.
set_source_files_properties(${res_rc} PROPERTIES
  COMPILE_OPTIONS "-c;65001"
  INCLUDE_DIRECTORIES "${res_dir};${CMAKE_CURRENT_LIST_DIR}"
  OBJECT_DEPENDS "${res_ico};${res_dir}/agent_version.h;${CMAKE_CURRENT_LIST_DIR}/agent.manifest")

if(BUILD_TESTING)
  # The built programs' resources and subsystems, read back through the Windows API.
  add_executable(agent_resources_test ${CMAKE_CURRENT_LIST_DIR}/resources_windows_test.cpp)
  target_link_libraries(agent_resources_test PRIVATE saldex_buildinfo GTest::gtest_main version)
  target_compile_definitions(agent_resources_test PRIVATE SALDEX_AGENT_PATH="$<TARGET_FILE:saldex-agent>"
                                                          SALDEX_CLI_PATH="$<TARGET_FILE:saldex-cli>")
  add_dependencies(agent_resources_test saldex-agent saldex-cli)
  gtest_discover_tests(agent_resources_test DISCOVERY_MODE PRE_TEST NO_PRETTY_VALUES PROPERTIES TIMEOUT 120 LABELS agent)
endif()
