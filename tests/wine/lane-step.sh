#!/usr/bin/env bash
# The Wine lane's steps that are more than one program run: each is one CTest
# test of tests/wine/CMakeLists.txt, which also says in which order they run.
#
#   lane-step.sh WIDTH setup
#   lane-step.sh WIDTH cleanup
#   lane-step.sh WIDTH classes-save FILE
#   lane-step.sh WIDTH classes-compare FILE
#   lane-step.sh WIDTH registered PROGID DLL
#   lane-step.sh WIDTH device-entry KEY PROGID
#   lane-step.sh WIDTH no-device-entry KEY
#   lane-step.sh WIDTH at-normal CO_CLIENT PROGRAM [ARG...]
#   lane-step.sh WIDTH expect STATUS [REGEX...] -- PROGRAM [ARG...]
#   lane-step.sh WIDTH other-driver SYS TOOL
#   lane-step.sh WIDTH cco-register cco=CCO_DIR
#   lane-step.sh WIDTH control-app cco=CCO_DIR [--x86-module DLL] APP [ARG...]
#
# WIDTH is 64 or 32; the prefix is $KEYLOCK_WINE_PREFIX (see
# cmake/wine-run.sh, which runs every Windows program here). Paths are given
# as on this machine. Exit 0 when the step holds; otherwise a message on
# standard error and exit 1; 77 (with the reason) when it cannot run here.
# CCO_DIR is the public OPOS control object's folder (x64/ and x86/ with
# OPOSKeylock.ocx); the environment's KEYLOCK_OPOS_CCO_DIR, when set, takes
# its place.
set -uo pipefail

if [ $# -lt 2 ]; then
  echo "usage: $0 64|32 STEP [ARG...]" >&2
  exit 2
fi
width=$1 step=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)
run=$here/../../cmake/wine-run.sh
prefix=${KEYLOCK_WINE_PREFIX:?the lane prefix, set by CTest}
export WINEPREFIX=$prefix WINEDEBUG=${WINEDEBUG:--all}
[ "$width" = 32 ] && export WINEARCH=win32

fail() { echo "lane-step $step: $*" >&2; exit 1; }
# A Windows program under the prefix, its output on standard output.
wine_run() { "$run" "$width" "$@"; }
# The Windows form of a path on this machine, through the prefix's drive Z:.
winpath() { local p=${1//\//\\}; printf 'Z:%s' "$p"; }
server() { timeout --kill-after=5 30 wineserver "$@" >/dev/null 2>&1 </dev/null; }

# regedit's export of HKEY_CLASSES_ROOT as UTF-8 text, without the header line.
export_classes() {
  local reg=$1.reg
  rm -f "$reg"
  wine_run regedit /E "$(winpath "$reg")" HKEY_CLASSES_ROOT >/dev/null || return 1
  [ -s "$reg" ] || { echo "regedit wrote no $reg" >&2; return 1; }
  iconv -f UTF-16 -t UTF-8 "$reg" | tr -d '\r' | tail -n +2 >"$1"
}

# The data of a value as `reg query` prints it ("NAME  REG_SZ  DATA").
reg_value() {
  local out
  out=$(wine_run reg query "$@" 2>&1) || { printf '%s\n' "$out" >&2; return 1; }
  printf '%s\n' "$out" | sed -n 's/^ *[^ ]* *REG_[A-Z_]* *//p' | head -n 1
}

case $step in
  setup)
    # A fresh prefix: a leftover one (an interrupted run, WINE_LANE_KEEP)
    # loses its server and its files first.
    if [ -d "$prefix" ]; then
      server -k
      rm -rf "$prefix"
    fi
    # The first program makes the prefix (wine-run.sh runs wineboot -i).
    wine_run reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null ||
      fail "could not make the prefix and select the null graphics driver"
    [ "$(readlink "$prefix/dosdevices/z:")" = / ] || fail "drive Z: of the prefix is not /"
    # The desktop that wineboot started chose its graphics driver before the
    # setting existed, and windows made through it fail ("no driver could be
    # loaded"); a restarted server starts a desktop that reads it.
    # The server is then kept up for the whole run: the driver service lives
    # in Wine's device host and would stop with the last program.
    "$here/../../platform/gpd/install-under-wine.sh" "$prefix" "$width" --server >/dev/null ||
      fail "could not start a persistent wineserver for the prefix"
    # Wine's script host registers its own type library the first time it
    # runs; it does so here, so that the classes snapshot afterwards shows
    # only what the module and the tests leave behind.
    dir=$(dirname "$prefix")
    printf 'WScript.Echo "ready"\r\n' >"$dir/prime.vbs"
    printf 'WScript.Echo("ready");\r\n' >"$dir/prime.js"
    for s in prime.vbs prime.js; do
      wine_run cscript //nologo "$(winpath "$dir/$s")" | grep -x ready >/dev/null || fail "cscript does not run $s"
    done
    echo "prefix $prefix ready ($width-bit, null graphics driver, server kept up)"
    ;;

  cleanup)
    server -k
    if [ "${WINE_LANE_KEEP:-0}" = 1 ]; then
      echo "prefix kept in $prefix (WINE_LANE_KEEP=1)"
    else
      # With what the driver's installation keeps beside it.
      rm -rf "$prefix" "$prefix.driver" "$prefix.services.log"
      echo "prefix $prefix removed"
    fi
    ;;

  classes-save)
    [ $# -eq 1 ] || fail "usage: classes-save FILE"
    export_classes "$1" || fail "regedit /E HKEY_CLASSES_ROOT failed"
    echo "HKEY_CLASSES_ROOT saved: $(grep -c '^\[' "$1") keys"
    ;;

  classes-compare)
    [ $# -eq 1 ] || fail "usage: classes-compare FILE"
    [ -f "$1" ] || fail "no snapshot $1 (the classes-save step did not run)"
    export_classes "$1.now" || fail "regedit /E HKEY_CLASSES_ROOT failed"
    if ! diff -u "$1" "$1.now" >"$1.diff"; then
      head -n 60 "$1.diff" >&2
      fail "HKEY_CLASSES_ROOT differs from the snapshot (full diff: $1.diff)"
    fi
    echo "HKEY_CLASSES_ROOT as in the snapshot"
    ;;

  registered)
    # The ProgID leads to a CLSID whose in-process server is the module,
    # with ThreadingModel Both.
    [ $# -eq 2 ] || fail "usage: registered PROGID DLL"
    progid=$1 dll=$(winpath "$2")
    clsid=$(reg_value "HKCR\\$progid\\CLSID" /ve) || fail "no HKCR\\$progid\\CLSID"
    [[ $clsid =~ ^\{[0-9A-Fa-f-]{36}\}$ ]] || fail "HKCR\\$progid\\CLSID is '$clsid', not a CLSID"
    server32="HKCR\\CLSID\\$clsid\\InprocServer32"
    path=$(reg_value "$server32" /ve) || fail "no $server32"
    [ "${path,,}" = "${dll,,}" ] || fail "$server32 is '$path', not $dll"
    model=$(reg_value "$server32" /v ThreadingModel) || fail "no ThreadingModel under $server32"
    [ "$model" = Both ] || fail "$server32 has ThreadingModel '$model', not Both"
    echo "$progid -> $clsid -> $path, ThreadingModel Both"
    ;;

  device-entry)
    [ $# -eq 2 ] || fail "usage: device-entry KEY PROGID"
    value=$(reg_value "$1" /ve) || fail "no $1"
    [ "$value" = "$2" ] || fail "$1 has the default value '$value', not $2"
    echo "$1 -> $2"
    ;;

  no-device-entry)
    [ $# -eq 1 ] || fail "usage: no-device-entry KEY"
    wine_run reg query "$1" >/dev/null 2>&1
    case $? in
      0) fail "$1 is still there" ;;
      1) echo "$1 is gone" ;;  # reg's answer for a key that is not there
      *) fail "reg query $1 did not run" ;;
    esac
    ;;

  at-normal)
    # The key turned to normal through the driver (co_client --set-key),
    # then the program, for a client whose checks start from there.
    [ $# -ge 2 ] || fail "usage: at-normal CO_CLIENT PROGRAM [ARG...]"
    co=$1
    shift
    wine_run "$co" --set-key normal || fail "co_client --set-key normal failed"
    exec "$run" "$width" "$@"
    ;;

  expect)
    # A Windows program that must end with STATUS, and whose output (both
    # streams) must have a line matching each REGEX (grep -E).
    [ $# -ge 3 ] || fail "usage: expect STATUS [REGEX...] -- PROGRAM [ARG...]"
    want=$1
    shift
    patterns=()
    while [ $# -gt 0 ] && [ "$1" != -- ]; do patterns+=("$1"); shift; done
    [ $# -ge 2 ] || fail "usage: expect STATUS [REGEX...] -- PROGRAM [ARG...]"
    shift
    out=$(wine_run "$@" 2>&1)
    got=$?
    printf '%s\n' "$out"
    [ "$got" = "$want" ] || fail "$1 ended with status $got, not $want"
    for p in "${patterns[@]}"; do
      grep -Eq -- "$p" <<<"$out" || fail "no line of $1 matches '$p'"
    done
    echo "$1: status $want${patterns:+, and a line for each of ${#patterns[@]} patterns}"
    ;;

  other-driver)
    # keylock doctor (TOOL) on a machine whose port driver is a kernel
    # service of another name than the stand-in's, VendorGpd, its image a
    # copy of SYS under another file name, while KeylockGpd is stopped (the
    # lane's state for the no-driver tests): with VendorGpd stopped the
    # doctor names it, its image and how to start it, and advises nothing of
    # the stand-in; once it runs, the driver's lines pass. The service and
    # its file are removed again on every way out.
    [ $# -eq 2 ] || fail "usage: other-driver SYS TOOL"
    sys=$1 tool=$2
    [ -f "$sys" ] || fail "no driver at $sys"
    [ -f "$tool" ] || { echo "SKIP: the tool is not built: $tool"; exit 77; }
    name=VendorGpd file=vendorgpd.sys
    drivers=$prefix/drive_c/windows/system32/drivers
    # sc's answer about the service's state (STOPPED, RUNNING, ...).
    state() { wine_run sc query "$name" 2>/dev/null | sed -n 's/^ *STATE *: *[0-9]* *\([A-Z_]*\).*/\1/p' | head -n 1; }
    until_state() {
      for _ in $(seq 1 50); do [ "$(state)" = "$1" ] && return 0; sleep 0.2; done
      return 1
    }
    remove() {
      if [ -n "$(state)" ]; then
        wine_run sc stop "$name" >/dev/null 2>&1
        until_state STOPPED
        wine_run sc delete "$name" >/dev/null 2>&1 || echo "lane-step $step: sc delete $name failed" >&2
      fi
      rm -f "$drivers/$file"
    }
    trap remove EXIT
    remove
    cp "$sys" "$drivers/$file" || fail "cannot copy $sys to $drivers"
    # The image path in the form a driver's installation writes it.
    wine_run sc create "$name" type= kernel start= demand binPath= "\\SystemRoot\\System32\\drivers\\$file" >/dev/null ||
      fail "sc create $name failed"
    # The doctor's report in $out; with STATUS, it must end with that.
    doctor() {
      out=$(wine_run "$tool" doctor 2>&1)
      local got=$?
      printf '%s\n' "$out"
      [ $# -eq 0 ] || [ "$got" = "$1" ] || fail "$(basename "$tool") doctor ended with status $got, not $1"
    }
    has() { grep -qixF -- "$1" <<<"$out" || fail "no line '$1'"; }
    lacks() { ! grep -qiF -- "$1" <<<"$out" || fail "a line with '$1': $(grep -iF -- "$1" <<<"$out" | head -n 1)"; }
    doctor 1
    has "FAIL  driver service $name (C:\\windows\\System32\\drivers\\$file) serves \\\\.\\GpdDev and is stopped"
    has "      to do: run: sc start $name"
    has "      to do: start the driver service: sc start $name"
    has "OK    driver service KeylockGpd: stopped, not needed: $name serves \\\\.\\GpdDev"
    for advice in "sc start KeylockGpd" "sc create" "copy the gpd.sys" "ADDLOCAL=Driver" "install the"; do
      lacks "$advice"
    done
    wine_run sc start "$name" >/dev/null || fail "sc start $name failed"
    until_state RUNNING || fail "$name did not reach RUNNING"
    # Lines of the registration may fail here: the lane has removed it.
    doctor
    grep -Eq '^OK +port driver \\\\\.\\GpdDev opens' <<<"$out" || fail "the port driver's line does not pass"
    has "OK    driver service KeylockGpd: stopped"
    ! grep -Eq '^FAIL +(driver service|port driver|key position)' <<<"$out" || fail "a driver's line FAILs"
    echo "$(basename "$tool") doctor: $name stopped named with sc start $name and no stand-in advice; started, the driver's lines pass"
    ;;

  cco-register | control-app)
    # cco=DIR: an empty DIR stays an argument of its own.
    [ $# -ge 1 ] && [ "${1#cco=}" != "$1" ] || fail "usage: $step cco=CCO_DIR ..."
    cco=${KEYLOCK_OPOS_CCO_DIR:-${1#cco=}}
    shift
    [ -n "$cco" ] || { echo "SKIP: the OPOS control object's folder is not given (KEYLOCK_OPOS_CCO_DIR)"; exit 77; }
    [ -f "$cco/x86/OPOSKeylock.ocx" ] && [ -f "$cco/x64/OPOSKeylock.ocx" ] ||
      { echo "SKIP: no OPOS control object in $cco (x64/ and x86/OPOSKeylock.ocx)"; exit 77; }
    # The regsvr32 of each width: in a 64-bit prefix the 32-bit one is syswow64's.
    if [ "$width" = 64 ]; then
      regsvr64=regsvr32 regsvr86='C:\windows\syswow64\regsvr32.exe'
    else
      regsvr86=regsvr32
    fi
    if [ "$step" = cco-register ]; then
      # The control object of this width, and in a 64-bit prefix the 32-bit
      # one beside it for the applications under WOW64.
      [ "$width" = 64 ] && { wine_run "$regsvr64" /s "$(winpath "$cco/x64/OPOSKeylock.ocx")" ||
        fail "regsvr32 of the x64 control object failed"; }
      wine_run "$regsvr86" /s "$(winpath "$cco/x86/OPOSKeylock.ocx")" ||
        fail "regsvr32 of the x86 control object failed"
      echo "OPOS.Keylock registered from $cco"
      exit 0
    fi
    # control-app: the application, with the 32-bit module registered for it
    # meanwhile when it runs under WOW64.
    x86=
    if [ "${1:-}" = --x86-module ]; then
      [ "$width" = 64 ] || fail "--x86-module is for the 64-bit prefix"
      x86=$2
      shift 2
      [ -f "$x86" ] || { echo "SKIP: the 32-bit module is not built: $x86 (cmake --build --preset mingw32)"; exit 77; }
    fi
    [ $# -ge 1 ] || fail "usage: control-app cco=CCO_DIR [--x86-module DLL] APP [ARG...]"
    [ -f "$1" ] || { echo "SKIP: the application is not built: $1"; exit 77; }
    if [ -n "$x86" ]; then
      wine_run "$regsvr86" /s "$(winpath "$x86")" || fail "regsvr32 of the 32-bit module failed"
      wine_run "$@"
      status=$?
      wine_run "$regsvr86" /u /s "$(winpath "$x86")" || fail "regsvr32 /u of the 32-bit module failed"
      exit $status
    fi
    exec "$run" "$width" "$@"
    ;;

  *) fail "unknown step (setup, cleanup, classes-save, classes-compare, registered, device-entry, no-device-entry, at-normal, expect, other-driver, cco-register, control-app)" ;;
esac
