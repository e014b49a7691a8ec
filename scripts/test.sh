#!/usr/bin/env bash
# Builds everything and runs every suite: the plain build, the unit tests
# again under AddressSanitizer + UndefinedBehaviorSanitizer, the asynchronous
# I/O suites under ThreadSanitizer, the Octave suite, whose octave_package
# test installs the Octave package (made by every build) under a temporary
# package prefix, loads it, runs pkg test and uninstalls it, and the Windows
# build (cross-compiled with MinGW-w64, with Unix Makefiles where the others
# use Ninja) with its suites under Wine. Before them two source checks: the
# clang/libc++ portability check and the MSVC check.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh test

jobs=$(nproc)
build() {  # build DIR TARGET [cmake options...]   (Ninja, unless -G is among the options)
  local dir=$1 target=$2; shift 2
  local generator=(-G Ninja)
  case " $* " in *" -G "*) generator=() ;; esac
  cmake -S . -B "$dir" "${generator[@]}" -DNUBREL_BUILD_TESTS=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs" --target "$target"
}
run_ctest() {  # run_ctest DIR [ctest options...]
  local dir=$1; shift
  (cd "$dir" && ctest --output-on-failure -j "$jobs" "$@")
}

# The MEX file's sources with clang++ and libc++ (the macOS toolchain's
# library): compile and link only.
status=0
bash scripts/portability_check.sh build/portability || status=$?
if [ "$status" -ne 0 ] && [ "$status" -ne 77 ]; then exit "$status"; fi
# The MEX file's Windows sources against what MSVC accepts (no MSVC here).
status=0
bash scripts/msvc_check.sh build/msvc_check || status=$?
if [ "$status" -ne 0 ] && [ "$status" -ne 77 ]; then exit "$status"; fi

# Every suite, the strict.* copies included (the stand-in host with MATLAB's
# strictness, label strict).
build build/release all -DCMAKE_BUILD_TYPE=RelWithDebInfo
run_ctest build/release

build build/asan all -DCMAKE_BUILD_TYPE=Debug -DNUBREL_SANITIZE=address,undefined
ASAN_OPTIONS=detect_leaks=1 run_ctest build/asan -LE "octave|bench|fuzz" -E "^strict\."
# The strict copies run calls on switched stacks and abandon some of them;
# LeakSanitizer's tracer crashed at such a process's exit ("Tracer caught
# signal 11"), and the frames of an abandoned call are leaked on purpose, so
# they run under AddressSanitizer without leak detection.
ASAN_OPTIONS=detect_leaks=0 run_ctest build/asan -LE "octave|bench|fuzz" -R "^strict\."

build build/tsan tsan_suites -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNUBREL_SANITIZE=thread
run_ctest build/tsan -L tsan

# Windows: only what the Wine suites need is built (the default target),
# with CMake's default generator (Unix Makefiles), so that both generators
# are built: the trees above use Ninja.
build build/win-make all -G "Unix Makefiles" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DCMAKE_BUILD_TYPE=Release
run_ctest build/win-make
