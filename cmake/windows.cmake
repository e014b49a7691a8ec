# The Windows build, cross-compiled with MinGW-w64 (cmake/mingw-w64-x86_64.cmake)
# and tested under Wine.
#
# GoogleTest is built from Debian's sources (/usr/src/googletest) with the
# cross compiler. Each test executable is one CTest test, run once under Wine
# (scripts/wine_run.sh): starting Wine per test case would cost more than the
# suites themselves. Without Wine on the machine the tests are skipped
# (return code 77), not failed.

set(NUBREL_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources for the cross build")
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
add_subdirectory(${NUBREL_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

set(NUBREL_WINE_RUN ${CMAKE_SOURCE_DIR}/scripts/wine_run.sh)
# One Wine prefix per build tree, made on first use.
set(NUBREL_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)

# The first test makes the prefix and keeps the Wine server up for the run;
# the last one stops it. Every suite requires the fixture.
add_test(NAME wine_prefix_start COMMAND sh ${NUBREL_WINE_RUN} --start)
add_test(NAME wine_prefix_stop COMMAND sh ${NUBREL_WINE_RUN} --stop)
set_tests_properties(wine_prefix_start PROPERTIES FIXTURES_SETUP wine
                     ENVIRONMENT "WINEPREFIX=${NUBREL_WINEPREFIX}" SKIP_RETURN_CODE 77 TIMEOUT 300)
set_tests_properties(wine_prefix_stop PROPERTIES FIXTURES_CLEANUP wine
                     ENVIRONMENT "WINEPREFIX=${NUBREL_WINEPREFIX}" SKIP_RETURN_CODE 77)

# Registers the test executable `name` as one CTest test run under Wine.
function(nubrel_wine_test name)
  add_test(NAME ${name} COMMAND sh ${NUBREL_WINE_RUN} $<TARGET_FILE:${name}>)
  set_tests_properties(${name} PROPERTIES
    FIXTURES_REQUIRED wine SKIP_RETURN_CODE 77 TIMEOUT 900 LABELS wine
    ENVIRONMENT "WINEPREFIX=${NUBREL_WINEPREFIX}")
endfunction()
