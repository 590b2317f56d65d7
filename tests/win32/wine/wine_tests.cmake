# The tests of the Windows programs under Wine, in the Linux build. They
# need mingw-w64 and Wine (./run installs both); without them they are one
# test that says so and is skipped. One fixture, "win32", builds the
# programs and makes the prefix before the tests and ends it after them. The sanitizer build leaves them out:
# the Windows programs are the same there, and the plain build ran them.
if(TARVEL_SANITIZE)
  message(STATUS "Tarvel: the Windows tests under Wine run in the plain build only")
  return()
endif()
find_program(TARVEL_MINGW_CXX x86_64-w64-mingw32-g++-posix)
find_program(TARVEL_WINE wine)
find_program(TARVEL_WINESERVER wineserver)
if(NOT TARVEL_MINGW_CXX OR NOT TARVEL_WINE)
  add_test(NAME win32_tests_skipped
           COMMAND sh -c "echo 'Windows tests skipped: mingw-w64 (g++-mingw-w64-x86-64-posix) or Wine (wine64) is not installed; ./run installs them'; exit 77")
  set_tests_properties(win32_tests_skipped PROPERTIES SKIP_RETURN_CODE 77)
  return()
endif()

# The tests take turns at the prefix's Wine server (see tarvelw_test.cpp).
set(win64 ${CMAKE_BINARY_DIR}/win64)
set(runfile ${CMAKE_CURRENT_BINARY_DIR}/wine-run)
set(here ${CMAKE_CURRENT_SOURCE_DIR}/wine)

add_test(NAME win32_build COMMAND sh ${here}/build.sh ${CMAKE_SOURCE_DIR} ${win64})
set_tests_properties(win32_build PROPERTIES FIXTURES_SETUP win32 TIMEOUT 1500 PROCESSORS 2)
add_test(NAME win32_prefix_up COMMAND sh ${here}/prefix.sh up ${runfile})
set_tests_properties(win32_prefix_up PROPERTIES FIXTURES_SETUP win32 TIMEOUT 300)
add_test(NAME win32_prefix_down COMMAND sh ${here}/prefix.sh down ${runfile})
set_tests_properties(win32_prefix_down PROPERTIES FIXTURES_CLEANUP win32 TIMEOUT 120)

add_library(wine_harness STATIC wine/wine_harness.cpp)
target_compile_definitions(wine_harness PRIVATE TARVEL_WIN64_DIR="${win64}" TARVEL_WINE_RUNFILE="${runfile}")
target_link_libraries(wine_harness PUBLIC util)

add_executable(wine_console_tests wine/console_test.cpp)
add_dependencies(wine_console_tests TarvelD TarvelO)
target_link_libraries(wine_console_tests PRIVATE wine_harness console_test_support GTest::gtest_main)
gtest_discover_tests(wine_console_tests DISCOVERY_TIMEOUT 30
  PROPERTIES FIXTURES_REQUIRED win32 RESOURCE_LOCK wine_server TIMEOUT 300)

# TarvelW.exe on an Xvfb of its own, with the X harness of TarvelW's tests
# (its own start-up of the Linux TarvelW is not used here).
add_library(wine_x11_harness STATIC ${CMAKE_SOURCE_DIR}/tests/windows/x11_harness.cpp)
target_compile_definitions(wine_x11_harness PRIVATE TARVELW_PATH="/nonexistent")
target_link_libraries(wine_x11_harness PUBLIC tarvel_run_program)
add_executable(wine_tarvelw_tests wine/tarvelw_test.cpp)
target_link_libraries(wine_tarvelw_tests PRIVATE wine_harness wine_x11_harness tarvelw_harness
                      GTest::gtest_main)
target_compile_definitions(wine_tarvelw_tests PRIVATE ARTIFACT_DIR="${CMAKE_BINARY_DIR}/artifacts")
gtest_discover_tests(wine_tarvelw_tests DISCOVERY_TIMEOUT 30
  PROPERTIES FIXTURES_REQUIRED win32 RESOURCE_LOCK wine_server TIMEOUT 300)

# Windows and Linux programs on one file.
add_executable(wine_mixed_tests wine/mixed_test.cpp)
target_link_libraries(wine_mixed_tests PRIVATE wine_harness console_test_support GTest::gtest_main)
add_dependencies(wine_mixed_tests TarvelD)
gtest_discover_tests(wine_mixed_tests DISCOVERY_TIMEOUT 30
  PROPERTIES FIXTURES_REQUIRED win32 RESOURCE_LOCK wine_server TIMEOUT 300)

# Windows copies through tarvelrun, beside Linux ones, and their logs judged.
find_package(nlohmann_json 3 REQUIRED)
add_executable(wine_tarvelrun_tests wine/tarvelrun_test.cpp)
target_link_libraries(wine_tarvelrun_tests PRIVATE wine_harness console_test_support tarvel_run_program nlohmann_json::nlohmann_json
                      GTest::gtest_main)
target_compile_definitions(wine_tarvelrun_tests PRIVATE TARVELRUN_EXE="$<TARGET_FILE:tarvelrun>" WINE_EXE="${TARVEL_WINE}"
                           WINESERVER_EXE="${TARVEL_WINESERVER}"
                           TARVELFS_EXE="$<TARGET_FILE:tarvelfs>")
add_dependencies(wine_tarvelrun_tests tarvelrun tarvelfs TarvelD TarvelO)
gtest_discover_tests(wine_tarvelrun_tests DISCOVERY_TIMEOUT 30
  PROPERTIES FIXTURES_REQUIRED win32 RESOURCE_LOCK wine_server TIMEOUT 600 PROCESSORS 2)

# The zip as a PC gets it, and the same programs from a build in other folders.
add_test(NAME win32_zip COMMAND bash ${here}/zip_test.sh ${CMAKE_SOURCE_DIR} ${win64})
set_tests_properties(win32_zip PROPERTIES FIXTURES_REQUIRED win32 TIMEOUT 120)
add_test(NAME win32_two_builds_identical COMMAND bash ${here}/two_builds_test.sh ${CMAKE_SOURCE_DIR} ${win64})
set_tests_properties(win32_two_builds_identical PROPERTIES FIXTURES_REQUIRED win32 TIMEOUT 1500 PROCESSORS 2)
