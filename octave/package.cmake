# Makes the Octave package nubrel-<version>.tar.gz, in script mode:
#
#   cmake -DNUBREL_ROOT=<tree> -DNUBREL_OUT=<folder> [-DNUBREL_VERSION=x.y.z] -P octave/package.cmake
#
# The version defaults to the one of the project() line of the tree's
# CMakeLists.txt. The package holds DESCRIPTION, INDEX and COPYING; inst/ with
# the help file (its "Version:" line set), the demo and build_nubrel_store.m;
# src/ with the Makefile (and a configure script that builds without make
# where make is missing), the source folders named in octave/mex_sources.txt
# copied as they are, the Octave host files, and sources.mk, the list of
# sources, flags and libraries that configure and the Makefile build from. Prints the path of the package.
cmake_minimum_required(VERSION 3.18)
foreach(var NUBREL_ROOT NUBREL_OUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "package.cmake: ${var} is not set")
  endif()
endforeach()
get_filename_component(root "${NUBREL_ROOT}" ABSOLUTE)
get_filename_component(out "${NUBREL_OUT}" ABSOLUTE)
include(${root}/octave/mex_build.cmake)

if(NOT NUBREL_VERSION)
  file(STRINGS ${root}/CMakeLists.txt project_line REGEX "^project\\(")
  if(NOT project_line MATCHES "VERSION ([0-9]+\\.[0-9]+\\.[0-9]+)")
    message(FATAL_ERROR "package.cmake: no VERSION in the project() line of ${root}/CMakeLists.txt")
  endif()
  set(NUBREL_VERSION ${CMAKE_MATCH_1})
endif()
string(TIMESTAMP NUBREL_DATE "%Y-%m-%d" UTC)

nubrel_mex_sources(${root} MEX)
set(name nubrel-${NUBREL_VERSION})
set(staging ${out}/package-staging)
set(pkg ${staging}/${name})
file(REMOVE_RECURSE ${staging})
file(MAKE_DIRECTORY ${pkg}/inst ${pkg}/src/octave)

# The top: what pkg reads.
if(MEX_DEBIAN)
  list(REMOVE_DUPLICATES MEX_DEBIAN)
  string(JOIN ", " requires ${MEX_DEBIAN})
  set(NUBREL_BUILD_REQUIRES "BuildRequires: ${requires}")
else()
  set(NUBREL_BUILD_REQUIRES "")
endif()
configure_file(${root}/octave/package/DESCRIPTION.in ${pkg}/DESCRIPTION @ONLY NEWLINE_STYLE UNIX)
file(READ ${pkg}/DESCRIPTION description)
string(REGEX REPLACE "\n+$" "\n" description "${description}")
file(WRITE ${pkg}/DESCRIPTION "${description}")
file(COPY ${root}/octave/package/INDEX ${root}/octave/package/PKG_DEL DESTINATION ${pkg})
configure_file(${root}/COPYING ${pkg}/COPYING COPYONLY)

# inst/: what pkg load puts on the path.
nubrel_help_file(${root}/octave/nubrel_store.m ${pkg}/inst/nubrel_store.m ${NUBREL_VERSION})
file(COPY ${root}/octave/nubrel_store_demo.m ${root}/octave/build_nubrel_store.m ${root}/octave/nubrel_build_flags.m
     DESTINATION ${pkg}/inst)

# src/: the sources as they lie in the tree, and what the Makefile builds.
foreach(folder IN LISTS MEX_FOLDERS)
  get_filename_component(parent ${pkg}/src/${folder} DIRECTORY)
  file(COPY ${root}/${folder} DESTINATION ${parent})
endforeach()
file(COPY ${root}/octave/host ${root}/octave/exports.map ${root}/octave/mex_sources.txt
     DESTINATION ${pkg}/src/octave)
file(COPY ${root}/octave/package/Makefile ${root}/octave/package/configure DESTINATION ${pkg}/src
     USE_SOURCE_PERMISSIONS)
set(relative_sources)
foreach(src IN LISTS MEX_SOURCES)
  file(RELATIVE_PATH rel ${root} ${src})
  string(APPEND relative_sources " \\\n  ${rel}")
endforeach()
string(JOIN " " compile ${MEX_COMPILE})
string(JOIN " " link ${MEX_LINK})
# The library lines as LIB:HEADER:DEFINE:PLATFORMS; configure decides at
# install time which of them the machine has (flags.mk).
set(libraries)
foreach(entry IN LISTS MEX_LIBRARIES)
  string(REPLACE "|" ";" fields "${entry}")
  list(REMOVE_AT fields 4)
  string(JOIN ":" row ${fields})
  list(APPEND libraries ${row})
endforeach()
string(JOIN " " libraries ${libraries})
file(WRITE ${pkg}/src/sources.mk
     "# Written from octave/mex_sources.txt when the package was made.\n"
     "SOURCES =${relative_sources}\n"
     "NUBREL_CXXFLAGS = ${compile}\n"
     "NUBREL_LDFLAGS = ${link}\n"
     "NUBREL_LIBRARIES = ${libraries}\n")

set(tarball ${out}/${name}.tar.gz)
execute_process(COMMAND ${CMAKE_COMMAND} -E tar czf ${tarball} ${name}
                WORKING_DIRECTORY ${staging}
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "package.cmake: tar failed: ${status}")
endif()
file(REMOVE_RECURSE ${staging})
message("${tarball}")
