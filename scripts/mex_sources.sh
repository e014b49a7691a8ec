# Sourced by the source checks: mex_sources posix|windows prints the MEX
# file's sources for that platform, one a line: the .cpp files of the folders
# octave/mex_sources.txt names, without tests and without the files it marks
# for the other platform or leaves out (exclude).
mex_sources() {
  local other
  case $1 in
    posix) other=windows ;;
    windows) other=posix ;;
    *) echo "mex_sources: posix or windows, not '$1'" >&2; return 2 ;;
  esac
  local left_out f pattern skip
  left_out=$(awk -v other="$other" '$1 == other || $1 == "exclude" { print $2 }' octave/mex_sources.txt)
  for f in $(find $(awk '$1 == "folder" { print $2 }' octave/mex_sources.txt) -name '*.cpp' \
               ! -name '*_test.cpp' ! -path '*/test/*' ! -path '*/tests/*' ! -path '*/testing/*' \
               ! -path '*/bench/*' | sort); do
    skip=
    set -f  # the patterns are for case, not for the file system
    for pattern in $left_out; do
      # shellcheck disable=SC2254
      case $f in $pattern) skip=1 ;; esac
    done
    set +f
    [ -z "$skip" ] && echo "$f"
  done
}
