#!/usr/bin/env bash
# Runs one Windows program under Wine: the CMAKE_CROSSCOMPILING_EMULATOR of
# the MinGW builds (the toolchain files give the width), so CTest and
# gtest_discover_tests start every cross-built program through it.
#
#   cmake/wine-run.sh WIDTH PROGRAM [ARG...]
#
# WIDTH    64: /usr/lib/wine/wine64 in a 64-bit prefix;
#          32: /usr/lib/wine/wine in a WINEARCH=win32 prefix.
# PROGRAM  a .exe path on this machine, or a program of Wine's own
#          (regsvr32, cscript, reg, regedit, sc, wineboot). Arguments are
#          passed as they are; a Windows path is the caller's to make.
#
# Environment:
#   KEYLOCK_WINE_PREFIX   the prefix to run in (CTest sets the lane's). Unset,
#                         a scratch prefix of this user's per width, kept in
#                         ${XDG_CACHE_HOME:-~/.cache}/keylock-wine, which is
#                         enough for listing test cases and runs by hand.
#                         A prefix that does not exist yet is made first.
#   KEYLOCK_WINE_TIMEOUT  bound in seconds for the program (default 600), so
#                         a hang ends with a message rather than a kill.
#   KEYLOCK_WINE_DRIVER   the port driver's service, for a program that
#                         needs it (the lane sets it): the program starts
#                         only while the driver's host runs in the prefix;
#                         otherwise, and when the program fails after the
#                         driver went away, the driver's state and what
#                         ended it are said by name
#                         (platform/gpd/install-under-wine.sh --check).
#   WINEDEBUG             default -all.
#
# The program's standard output and error go to files that are printed once
# it ends (carriage returns removed): a Wine process that boots the prefix
# leaves service processes behind that would hold a pipe open, and CTest and
# execute_process read through pipes. A start that Wine failed before the
# program ran is made again (scripts/lib/wine-start.sh says how that is
# told apart from the program's own status). Exit status: the program's;
# 124 when the bound ran out; 125 when Wine cannot run here or did not
# start the program in any of the tries.
set -uo pipefail

if [ $# -lt 2 ]; then
  echo "usage: $0 64|32 PROGRAM [ARG...]" >&2
  exit 125
fi
width=$1
shift
. "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib/wine.sh"
wine_loader "$width"
case $? in
  0) ;;
  2) echo "wine-run: WIDTH must be 64 or 32, not '$width'" >&2; exit 125 ;;
  *) echo "wine-run: no $width-bit Wine loader at $loader; install $wine_package (scripts/test.sh does)" >&2
     exit 125 ;;
esac

prefix=${KEYLOCK_WINE_PREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/keylock-wine/prefix$width}
export WINEPREFIX=$prefix WINEDEBUG=${WINEDEBUG:--all}
bound=${KEYLOCK_WINE_TIMEOUT:-600}

# A missing prefix is made once, under a lock, so that programs started
# side by side (test discovery, parallel tests) do not each begin one. The
# mark is written when wineboot has finished: a running server writes the
# registry files only later. Wine's own processes must not inherit the lock.
made=$prefix/.made-by-wine-run
if [ ! -f "$made" ]; then
  mkdir -p "$(dirname "$prefix")"
  exec 9>"$prefix.lock"
  flock 9
  if [ ! -f "$made" ]; then
    mkdir -p "$prefix"
    if ! wine_start "$prefix.boot.log" "$prefix.boot.err" timeout --kill-after=10 300 "$loader" wineboot -i 9>&-; then
      echo "wine-run: could not make the prefix $prefix (wineboot -i):" >&2
      cat "$prefix.boot.log" "$prefix.boot.err" | tr -d '\r' | tail -n 20 >&2
      exit 125
    fi
    touch "$made"
  fi
  exec 9>&-
fi

# The driver runs while a process of the prefix (its host, winedevice.exe)
# has the prefix's gpd.sys mapped: a look at /proc, no Wine program.
here=$(cd "$(dirname "$0")" && pwd)
driver_file=$(realpath -m "$prefix")/drive_c/windows/system32/drivers/gpd.sys
driver_runs() {
  local p
  for p in $(pgrep -f winedevice.exe); do grep -qF "$driver_file" "/proc/$p/maps" 2>/dev/null && return 0; done
  return 1
}
driver_state() { "$here/../platform/gpd/install-under-wine.sh" "$prefix" "$width" --check >&2; }
if [ -n "${KEYLOCK_WINE_DRIVER:-}" ] && ! driver_runs; then
  echo "wine-run: the port driver's service ${KEYLOCK_WINE_DRIVER} is not running; $1 is not started:" >&2
  driver_state
  exit 1
fi

out=$(mktemp "${TMPDIR:-/tmp}/wine-run.XXXXXX")
err=$out.err
trap 'rm -f "$out" "$err"' EXIT
# A start that Wine failed before the program ran is made again there.
wine_start "$out" "$err" timeout --kill-after=10 "$bound" "$loader" "$@"
status=$?
tr -d '\r' <"$out"
tr -d '\r' <"$err" >&2
if [ "$status" -ne 0 ] && [ -n "${KEYLOCK_WINE_DRIVER:-}" ] && ! driver_runs; then
  echo "wine-run: the port driver's service ${KEYLOCK_WINE_DRIVER} stopped while $1 ran:" >&2
  driver_state
fi
case $status in
  0) ;;
  124|137) echo "wine-run: $1 did not end within $bound s (KEYLOCK_WINE_TIMEOUT)" >&2; status=124 ;;
  *) echo "wine-run: $1 exited with status $status" >&2 ;;
esac
exit $status
