#!/usr/bin/env bash
# Checks the MEX file's Windows sources (gateway/, stack/, host/, velm/ as
# octave/mex_sources.txt names them for Windows, without tests) for what
# MSVC, which does not run here, would refuse. Two passes:
#  1. Each source is preprocessed as MSVC would see it (clang++ -E with
#     -target x86_64-pc-windows-msvc: _MSC_VER and _WIN32 defined, __GNUC__
#     not) over empty stand-ins of the system headers, and what is left of
#     the project's own code is searched for GNU constructs (__builtin_*,
#     __int128, __attribute__, typeof, statement expressions, ...) and POSIX
#     calls (clock_gettime, strcasecmp, pread, ...). A POSIX header (unistd.h,
#     pthread.h, sys/time.h, ...) stops the source: the MinGW-w64 headers have
#     them, MSVC's do not. The stand-in's API headers (mexhost/include) count
#     as system headers: MATLAB's own replace them there.
#  2. Each source is compiled with clang++ -fsyntax-only for the MinGW-w64
#     target with -pedantic-errors, its headers as system headers: GNU
#     language extensions in the project's code are errors.
# Usage: msvc_check.sh BUILD_DIR   (exit 77 without clang++ or MinGW-w64)
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:?usage: $0 BUILD_DIR}
mingw=/usr/x86_64-w64-mingw32/include
gxx=$(ls -d /usr/lib/gcc/x86_64-w64-mingw32/*-posix/include/c++ 2>/dev/null | sort -V | tail -1 || true)
if ! command -v clang++ >/dev/null 2>&1; then
  echo "MSVC check skipped: clang++ not found" >&2
  exit 77
fi
if [ ! -f "$mingw/windows.h" ] || [ -z "$gxx" ]; then
  echo "MSVC check skipped: MinGW-w64 headers not installed (g++-mingw-w64-x86-64)" >&2
  exit 77
fi
mkdir -p "$out"

# The Windows sources of the MEX file.
. scripts/mex_sources.sh
sources=$(mex_sources windows)

# Pass 1. The system headers MSVC has become empty files; the POSIX ones,
# which only MinGW-w64 adds, an #error naming them.
posix_headers="unistd.h pthread.h pthread_time.h pthread_unistd.h pthread_signal.h sched.h
  semaphore.h dirent.h strings.h libgen.h getopt.h dlfcn.h fnmatch.h glob.h ftw.h poll.h
  termios.h syslog.h pwd.h grp.h aio.h libaio.h utime.h sys/time.h sys/param.h sys/file.h
  sys/mman.h sys/wait.h sys/uio.h sys/resource.h sys/socket.h sys/select.h sys/cdefs.h
  sys/unistd.h sys/ioctl.h sys/statvfs.h sys/syscall.h"
stubs=$out/msvc_headers
rm -rf "$stubs"
mkdir -p "$stubs"
(cd "$mingw" && find . -name '*.h' | sed 's|^\./||') > "$out/msvc_header_names"
(cd "$gxx" && find . -maxdepth 1 -type f | sed 's|^\./||') >> "$out/msvc_header_names"
# The compiler's own headers: the intrinsics (MSVC has <intrin.h>,
# <nmmintrin.h>, ...), <stdint.h>, <stddef.h>, ...
resource=$(clang++ -print-resource-dir)/include
(cd "$resource" && find . -name '*.h' | sed 's|^\./||') >> "$out/msvc_header_names"
while read -r h; do
  mkdir -p "$stubs/$(dirname "$h")"
  : > "$stubs/$h"
done < "$out/msvc_header_names"
for h in $posix_headers; do
  mkdir -p "$stubs/$(dirname "$h")"
  echo "#error \"<$h> is a POSIX header that MSVC does not have\"" > "$stubs/$h"
done

# GNU constructs and POSIX calls that MSVC lacks: identifiers (a trailing *
# for a prefix), and two token sequences, the statement expression "({"
# and the conditional without middle operand "?:".
gnu_names='__builtin_* __int128 __int128_t __uint128_t __attribute__ __typeof__ typeof
  __extension__ __asm__ asm __thread __PRETTY_FUNCTION__ __restrict__ __label__ __auto_type
  __sync_* __atomic_*'
posix_calls='clock_gettime gettimeofday nanosleep usleep strcasecmp strncasecmp posix_memalign
  pread pwrite fsync fdatasync lstat ftruncate fcntl mkstemp realpath setenv unsetenv sysconf
  getpagesize mmap munmap madvise posix_fadvise fallocate dlopen dlsym dlclose pthread_*
  aio_read aio_write aio_error aio_return aio_suspend aio_cancel aio_fsync aio_init
  io_setup io_submit io_getevents'
# Preprocessed side by side; clang's own macros off: MSVC has _MSC_VER and
# _M_X64, not these.
msvc_pp=(clang++ -target x86_64-pc-windows-msvc -std=c++17 -E -nostdinc -isystem "$stubs"
         -U__clang__ -U__clang_major__ -U__clang_minor__ -U__clang_patchlevel__ -U__llvm__
         -U__x86_64__ -U__x86_64 -U__amd64__ -U__amd64 -I. -isystem mexhost/include)
rm -f "$out"/*.msvc.ii "$out"/*.msvc.ii.err "$out"/*.msvc.ii.failed
# shellcheck disable=SC2016,SC2086
printf '%s\n' $sources | xargs -P 4 -I{} sh -c '
  out=$0 f=$1; shift
  pre="$out/$(echo "$f" | tr / _).msvc.ii"
  "$@" "$f" -o "$pre" 2> "$pre.err" || touch "$pre.failed"' "$out" {} "${msvc_pp[@]}"
status=0
for f in $sources; do
  pre=$out/$(echo "$f" | tr / _).msvc.ii
  if [ -e "$pre.failed" ]; then
    sed 's/^/  /' "$pre.err"
    status=1
    continue
  fi
  # file:line of every hit, from the preprocessor's line markers.
  hits=$(GNU="$gnu_names" POSIX="$posix_calls" awk '
    BEGIN {
      n = split(ENVIRON["GNU"], g, /[ \n]+/)
      for (i = 1; i <= n; ++i) if (g[i] != "") kind[g[i]] = "a GNU extension"
      n = split(ENVIRON["POSIX"], c, /[ \n]+/)
      for (i = 1; i <= n; ++i) if (c[i] != "") kind[c[i]] = "a POSIX call"
    }
    /^# [0-9]+ "/ { line = $2 - 1; file = $3; gsub(/"/, "", file); system_header = / 3( |$)/; next }
    system_header { next }
    { ++line
      text = $0
      gsub(/"([^"\\]|\\.)*"/, "\"\"", text)   # not inside string literals
      gsub(/'"'"'([^'"'"'\\]|\\.)*'"'"'/, "0", text)
      # "({" after an operator (or return) opens a statement expression;
      # after a name, ">", ")" or "]" it is a call with a braced list.
      probe = text
      while (match(probe, /\([ \t]*\{/)) {
        head = substr(probe, 1, RSTART - 1)
        sub(/[ \t]+$/, "", head)
        if (head == "" || head ~ /[^A-Za-z0-9_>)\]]$/ || head ~ /(^|[^A-Za-z0-9_])return$/) {
          print file ":" line ": a statement expression ({ is a GNU extension"
          break
        }
        probe = substr(probe, RSTART + RLENGTH)
      }
      if (match(text, /\?[ \t]*:/)) print file ":" line ": ?: without middle operand is a GNU extension"
      # Identifiers, each with what follows it (a call has "(").
      rest = text
      while (match(rest, /[A-Za-z_][A-Za-z0-9_]*/)) {
        w = substr(rest, RSTART, RLENGTH)
        before = RSTART > 1 ? substr(rest, RSTART - 1, 1) : ""
        rest = substr(rest, RSTART + RLENGTH)
        call = rest ~ /^[ \t]*\(/ && before != "." && before != ">"
        k = w
        if (!(k in kind)) {
          k = ""
          for (p in kind) if (p ~ /\*$/ && index(w, substr(p, 1, length(p) - 1)) == 1) k = p
        }
        if (k != "" && (kind[k] != "a POSIX call" || call)) print file ":" line ": " w " is " kind[k]
      }
    }' "$pre" | sort -u)
  if [ -n "$hits" ]; then
    echo "$hits"
    status=1
  fi
done

# Pass 2: GNU language extensions, with the MinGW-w64 headers.
# shellcheck disable=SC2086
if ! printf '%s\n' $sources | xargs -P 4 -I{} clang++ -target x86_64-w64-windows-gnu -std=c++17 \
       -fsyntax-only -pedantic-errors -Wno-inconsistent-missing-override \
       -Wno-dll-attribute-on-redeclaration \
       -isystem "$gxx" -isystem "$gxx/x86_64-w64-mingw32" -isystem "$mingw" -I. -Imexhost/include {}; then
  status=1
fi
if [ "$status" -ne 0 ]; then
  echo "MSVC check: constructs above would not compile with MSVC" >&2
  exit 1
fi
echo "MSVC check: $(printf '%s\n' $sources | wc -l) Windows sources clean of GNU-only and POSIX-only code"
