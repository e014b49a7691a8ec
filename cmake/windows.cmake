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

# Executables and DLLs side by side, so that the tests find libmx.dll and
# libmex.dll the way Windows looks for DLLs: beside the program first.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)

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

# The MATLAB API on Windows: a MEX file imports the mx* calls from libmx.dll
# and the mex* calls from libmex.dll. Their import libraries are generated
# here from the calls that the API headers (mexhost/include) declare, so the
# MEX file links without MATLAB on the build machine. The target mex_api
# carries the headers and the import libraries.
set(NUBREL_MEX_API_DIR ${CMAKE_BINARY_DIR}/mex_api)
file(MAKE_DIRECTORY ${NUBREL_MEX_API_DIR})
file(READ ${CMAKE_SOURCE_DIR}/mexhost/include/matrix.h nubrel_matrix_h)
file(READ ${CMAKE_SOURCE_DIR}/mexhost/include/mex.h nubrel_mex_h)
string(REGEX MATCHALL "[ *](mx[A-Za-z0-9_]+)\\(" nubrel_mx_calls "${nubrel_matrix_h}")
string(REGEX MATCHALL "[ *](mex[A-Za-z0-9_]+)\\(" nubrel_mex_calls "${nubrel_mex_h}")
# The sorted call names of the matches "<blank or *>name(": without the
# entry points, which are the MEX file's own exports, not imports.
function(nubrel_call_names var calls)
  set(names)
  foreach(call IN LISTS calls)
    string(REGEX REPLACE "^[ *]([A-Za-z0-9_]+)\\($" "\\1" name "${call}")
    if(NOT name MATCHES "^(mexFunction|mexfilerequiredapiversion)$")
      list(APPEND names ${name})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES names)
  list(SORT names)
  set(${var} ${names} PARENT_SCOPE)
endfunction()

function(nubrel_import_library dll calls)
  set(def "LIBRARY ${dll}.dll\nEXPORTS\n")
  nubrel_call_names(names "${calls}")
  foreach(name IN LISTS names)
    string(APPEND def "  ${name}\n")
  endforeach()
  file(WRITE ${NUBREL_MEX_API_DIR}/${dll}.def.in "${def}")
  configure_file(${NUBREL_MEX_API_DIR}/${dll}.def.in ${NUBREL_MEX_API_DIR}/${dll}.def COPYONLY)
  add_custom_command(
    OUTPUT ${NUBREL_MEX_API_DIR}/${dll}.dll.a
    COMMAND ${CMAKE_DLLTOOL} -d ${NUBREL_MEX_API_DIR}/${dll}.def -D ${dll}.dll
            -l ${NUBREL_MEX_API_DIR}/${dll}.dll.a
    DEPENDS ${NUBREL_MEX_API_DIR}/${dll}.def
    COMMENT "Import library for ${dll}.dll")
  add_custom_target(${dll}_import DEPENDS ${NUBREL_MEX_API_DIR}/${dll}.dll.a)
endfunction()
# nubrel_forwarding_dll(<dll> <target dll> <calls>): <dll>.dll exporting the
# calls as forwarders to <target dll>.dll (the stand-in's libmex.dll).
function(nubrel_forwarding_dll dll target calls)
  set(def "LIBRARY ${dll}.dll\nEXPORTS\n")
  nubrel_call_names(names "${calls}")
  foreach(name IN LISTS names)
    string(APPEND def "  ${name} = ${target}.${name}\n")
  endforeach()
  file(WRITE ${NUBREL_MEX_API_DIR}/${dll}_forward.def "${def}")
  file(WRITE ${NUBREL_MEX_API_DIR}/${dll}_forward.c "/* Forwarders only. */\n")
  set(out ${CMAKE_BINARY_DIR}/bin/${dll}.dll)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_C_COMPILER} -shared -nostdlib -Wl,--entry=0 -o ${out}
            ${NUBREL_MEX_API_DIR}/${dll}_forward.c ${NUBREL_MEX_API_DIR}/${dll}_forward.def
    DEPENDS ${NUBREL_MEX_API_DIR}/${dll}_forward.def
    COMMENT "Forwarding ${dll}.dll to ${target}.dll")
  add_custom_target(${dll}_forwarder ALL DEPENDS ${out})
endfunction()

nubrel_import_library(libmx "${nubrel_mx_calls}")
nubrel_import_library(libmex "${nubrel_mex_calls}")
add_library(mexhost INTERFACE)
add_dependencies(mexhost libmx_import libmex_import)
target_include_directories(mexhost INTERFACE ${CMAKE_SOURCE_DIR}/mexhost/include)
target_link_libraries(mexhost INTERFACE ${NUBREL_MEX_API_DIR}/libmex.dll.a
                      ${NUBREL_MEX_API_DIR}/libmx.dll.a)

# nubrel_windows_mex_file(<target> OUTPUT_NAME <name> SOURCES ... [LIBS ...])
# Builds <name>.mexw64: a DLL that exports mexFunction and
# mexfilerequiredapiversion only (mexw64.def), imports the API from libmx.dll
# and libmex.dll, and carries its C and C++ runtime inside (-static). A CTest
# test <target>_exports checks the exports.
function(nubrel_windows_mex_file target)
  cmake_parse_arguments(ARG "" "OUTPUT_NAME" "SOURCES;LIBS" ${ARGN})
  add_library(${target} MODULE ${ARG_SOURCES} ${CMAKE_SOURCE_DIR}/cmake/mexw64.def)
  set_target_properties(${target} PROPERTIES PREFIX "" SUFFIX ".mexw64"
                        OUTPUT_NAME ${ARG_OUTPUT_NAME})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} mexhost)
  target_link_options(${target} PRIVATE -static -Wl,--no-undefined)
  add_test(NAME ${target}_exports
           COMMAND sh ${CMAKE_SOURCE_DIR}/scripts/check_mexw64_exports.sh $<TARGET_FILE:${target}>)
endfunction()
