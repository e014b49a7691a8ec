#!/usr/bin/env sh
# Configures the tree as scripts/demo.sh does (-DNUBREL_BUILD_TESTS=OFF),
# with GoogleTest and MPI hidden from CMake as on a machine that has only the
# demo's packages, and checks that it holds the Octave package target and
# none of the suites or benchmarks.
#   demo_configure_check.sh CMAKE SOURCE_DIR BUILD_DIR GENERATOR
set -eu
cmake=$1 source=$2 build=$3 generator=$4
rm -rf "$build"
if ! "$cmake" -S "$source" -B "$build" -G "$generator" -DNUBREL_BUILD_TESTS=OFF \
     -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_MPI=ON >"$build.log" 2>&1; then
  cat "$build.log"
  echo "the demo's build does not configure without GoogleTest and MPI"
  exit 1
fi
targets=$("$cmake" --build "$build" --target help)
status=0
if ! printf '%s\n' "$targets" | grep -q 'octave_package'; then
  echo "the demo's build has no octave_package target"
  status=1
fi
extra=$(printf '%s\n' "$targets" | grep -E '_test\b|_bench\b|mexhost|gtest' || true)
if [ -n "$extra" ]; then
  printf 'the demo'"'"'s build holds targets of the suites or benchmarks:\n%s\n' "$extra"
  status=1
fi
rm -rf "$build" "$build.log"
exit $status
