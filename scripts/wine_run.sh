#!/bin/sh
# Runs a Windows executable under Wine without a display:
#   wine_run.sh PROGRAM.exe [ARGS...]   run it; its exit code is ours
#   wine_run.sh --start                 make the prefix, keep the server up
#   wine_run.sh --stop                  stop the prefix's server
# WINEPREFIX names the prefix (made on first use). Exits 77 (a skip for
# CTest) when Wine is not installed.
set -eu

# The programs are 64-bit: Debian's wine needs its wine64 loader for them.
if ! command -v wine >/dev/null 2>&1 || ! command -v wineserver >/dev/null 2>&1 ||
   { ! command -v wine64 >/dev/null 2>&1 && ! test -x /usr/lib/wine/wine64; }; then
  echo "skipped: wine with its 64-bit loader is not installed (apt-get install wine wine64)," \
       "the Windows suites cannot run" >&2
  exit 77
fi
: "${WINEPREFIX:?WINEPREFIX must name the prefix}"
export WINEPREFIX
export WINEDEBUG=-all
# No Mono or Gecko installers, no display.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY

boot() {
  mkdir -p "$WINEPREFIX"
  # The first boot takes a few seconds; concurrent runs wait for it.
  flock "$WINEPREFIX.lock" sh -c \
    'test -f "$WINEPREFIX/system.reg" || { wineboot -i >/dev/null 2>&1; wineserver -w; }'
  if ! test -f "$WINEPREFIX/system.reg"; then
    echo "error: wineboot could not make the prefix $WINEPREFIX" >&2
    exit 1
  fi
}

# Keeps a server up for 60 s after the last program ends, so that the suites
# do not pay for a new one each; an already running one is fine. Its standard
# streams are closed: a server holding the caller's output would keep CTest
# waiting for it.
# The same goes for Wine's own services (started with the first program),
# which wineboot starts here with closed streams.
serve() {
  wineserver -p60 </dev/null >/dev/null 2>&1 || true
  wineboot </dev/null >/dev/null 2>&1 || true
}

case "${1:-}" in
  --start)
    boot
    serve
    exit 0 ;;
  --stop)
    wineserver -k 2>/dev/null || true
    exit 0 ;;
esac

boot
serve
exec wine "$@"
