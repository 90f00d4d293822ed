#!/usr/bin/env bash
# The Wine lane: the MinGW builds of the module, its tests and its clients run
# against Wine's own COM runtime, registry, message queues, threads and device
# I/O, one fresh Wine prefix per width. Afterwards the release artefacts of
# each width lie in out/windows/x64/ and out/windows/x86/.
#
#   scripts/wine-lane.sh             both widths (64 then 32)
#   WINE_LANE_WIDTHS=64 scripts/wine-lane.sh
#
# Settings (environment):
#   WINE_LANE_WIDTHS    widths to run                      "64 32"
#   WINE_LANE_BUILD64   the 64-bit MinGW build folder       build/mingw64
#   WINE_LANE_BUILD32   the 32-bit MinGW build folder       build/mingw32
#   WINE_LANE_OUT       where the release artefacts go      out/windows
#   WINE_LANE_KEEP=1    keep the temporary prefixes (for a post-mortem)
#
# A step whose artefact was not built is skipped with "not built: ...";
# a step that runs and fails fails the lane. One summary line per width; the
# exit status is non-zero when any step of any width failed. Without Wine
# (and no way to install it) the lane is skipped with a message, exit 0.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
. scripts/lib/packages.sh

widths=${WINE_LANE_WIDTHS:-64 32}
out_root=${WINE_LANE_OUT:-out/windows}
progid=ZOROPOS.RIZEZ232.SO
device_root='HKLM\SOFTWARE\OLEforRetail\ServiceOPOS\Keylock'
# A bound for every program the lane starts, so a hang fails the step.
step_timeout=${WINE_LANE_STEP_TIMEOUT:-600}

# Tests marked as known gaps under Wine, per program: a --gtest_filter
# negative pattern ("-Suite.Case:Suite.Other"), empty when there is none.
declare -A known_gaps=(
  [conformance]=""
  [mfc]=""
  [product]=""
  [com]=""
)

# The test cases that need the port driver running (\\.\GpdDev).
driver_tests="*Gpd*"

join() { local IFS=,; printf '%s' "$*" | sed 's/,/, /g'; }
log() { printf '%s\n' "$*"; }

width_arch() { [ "$1" = 32 ] && echo x86 || echo x64; }
width_build() {
  if [ "$1" = 32 ]; then echo "${WINE_LANE_BUILD32:-build/mingw32}"; else echo "${WINE_LANE_BUILD64:-build/mingw64}"; fi
}

# --- Release artefacts -------------------------------------------------------
# The module, the driver stand-in and the tool of each width, copied first so
# that the folder is there even where Wine is not.
release_missing=()
for w in $widths; do
  arch=$(width_arch "$w")
  bin=$(width_build "$w")/bin
  [ -d "$bin" ] || continue
  mkdir -p "$out_root/$arch"
  for a in KeylockSO.dll gpd.sys keylock.exe; do
    if [ -f "$bin/$a" ]; then
      cp -f "$bin/$a" "$out_root/$arch/$a"
    else
      rm -f "$out_root/$arch/$a"
      release_missing+=("$arch $a")
    fi
  done
done

# --- Wine itself -------------------------------------------------------------
if ! need_packages wine wine64 || [ ! -x /usr/lib/wine/wine64 ]; then
  log "wine lane: SKIPPED: Wine cannot be installed here (need_packages wine wine64 failed); release artefacts in $out_root"
  exit 0
fi
have_wine32=1
if ! need_packages wine32:i386 || [ ! -x /usr/lib/wine/wine ]; then
  have_wine32=0
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/keylock-wine.XXXXXX")
servers=()
cleanup() {
  local p
  for p in "${servers[@]}"; do
    WINEPREFIX=$p timeout 30 wineserver -k >/dev/null 2>&1 || true
  done
  if [ "${WINE_LANE_KEEP:-0}" = 1 ]; then
    log "wine lane: prefixes kept in $tmp"
  else
    rm -rf "$tmp"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# --- per-width state ---------------------------------------------------------
loader=""
passed=()
failed=()
skipped=()

pass() { passed+=("$1"); log "  ok    $1"; }
fail() { failed+=("$1"); log "  FAIL  $1${2:+: $2}"; }
skip() { skipped+=("$1"); log "  skip  $1: $2"; }

# Runs a Windows program under the width's loader with a bound; output kept
# in $tmp/last.log and shown on failure. Returns the program's status.
wrun() {
  timeout --kill-after=10 "$step_timeout" "$loader" "$@" >"$tmp/last.log" 2>&1
}
show_last() { sed 's/\r$//; s/^/        /' "$tmp/last.log" | tail -n "${1:-40}"; }
winpath() { "$loader" winepath -w "$1" 2>/dev/null | tr -d '\r'; }

# regedit's export of HKEY_CLASSES_ROOT, without the header line, as text.
export_classes() {
  rm -f "$tmp/export.reg"
  wrun regedit /E "$(winpath "$tmp")\\export.reg" HKEY_CLASSES_ROOT || return 1
  # regedit writes UTF-16; compare as UTF-8 text, sorted by key block.
  iconv -f UTF-16 -t UTF-8 "$tmp/export.reg" | sed 's/\r$//' | tail -n +2 >"$1"
}

# `reg query` output for a key, or fails when the key is absent.
reg_query() { wrun reg query "$@" && tr -d '\r' <"$tmp/last.log"; }

run_width() {
  local width=$1 arch build bin out prefix
  case $width in
    64) loader=/usr/lib/wine/wine64; unset WINEARCH ;;
    32) loader=/usr/lib/wine/wine; export WINEARCH=win32 ;;
    *) log "wine lane: unknown width $width"; return 1 ;;
  esac
  arch=$(width_arch "$width")
  build=$(width_build "$width")
  passed=() failed=() skipped=()
  started=$SECONDS
  bin=$build/bin
  out=$out_root/$arch
  log "=== wine $arch ($loader, $bin) ==="

  if [ "$width" = 32 ] && [ "$have_wine32" = 0 ]; then
    skipped_width "$arch" "wine32:i386 cannot be installed here"
    return 0
  fi
  if [ ! -d "$bin" ]; then
    skipped_width "$arch" "not built: $bin (cmake --build --preset mingw$width)"
    return 0
  fi

  local a
  for a in "${release_missing[@]}"; do
    [[ $a == "$arch "* ]] && skip "release ${a#* }" "not built: $bin/${a#* }"
  done

  # A fresh prefix, its wineserver kept up for the whole run so the driver
  # service survives between the programs.
  prefix=$tmp/prefix$width
  export WINEPREFIX=$prefix WINEDEBUG=-all
  mkdir -p "$prefix"
  servers+=("$prefix")
  wineserver -p >/dev/null 2>&1
  if ! wrun wineboot -i; then
    fail "prefix" "wineboot -i failed"; show_last
    summary "$arch"; return 1
  fi
  if ! wrun reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f; then
    fail "prefix" "could not select the null graphics driver"; show_last
    summary "$arch"; return 1
  fi
  # The desktop process that wineboot started chose its graphics driver
  # before the setting existed, and windows made through it fail ("no driver
  # could be loaded"); a restarted server starts a desktop that reads it.
  timeout 30 wineserver -k >/dev/null 2>&1
  timeout 30 wineserver -w >/dev/null 2>&1
  wineserver -p >/dev/null 2>&1
  pass "prefix ($(basename "$prefix"), null graphics driver)"

  # Wine's script host registers its own type library the first time it
  # runs; let it do so before the registry is compared, so that the diff
  # shows only what the module and its tests leave behind.
  printf 'WScript.Echo "ready"\r\n' >"$tmp/prime.vbs"
  printf 'WScript.Echo("ready");\r\n' >"$tmp/prime.js"
  wrun cscript //nologo "$(winpath "$tmp/prime.vbs")" && wrun cscript //nologo "$(winpath "$tmp/prime.js")" ||
    { fail "script host" "cscript does not run"; show_last; }

  local before=$tmp/classes-before-$width.txt after=$tmp/classes-after-$width.txt
  export_classes "$before" || { fail "registry export" "regedit /E failed"; show_last; }

  # The driver stand-in, installed and started as a kernel service.
  local driver=0 driver_note="not built: gpd.sys" install=platform/gpd/install-under-wine.sh
  if [ ! -f "$bin/gpd.sys" ]; then
    skip "driver" "not built: $bin/gpd.sys"
  elif [ ! -x "$install" ]; then
    skip "driver" "not built: $install"
  elif timeout 300 "$install" "$prefix" "$width" "$bin/gpd.sys" >"$tmp/last.log" 2>&1; then
    driver=1; pass "driver (gpd.sys started)"
  else
    fail "driver" "$install failed"; show_last
    driver_note="the driver did not start"
  fi

  # The GoogleTest programs, cross-built.
  local t exe filter
  for t in conformance mfc product com; do
    exe=$bin/${t}_tests.exe
    if [ ! -f "$exe" ]; then skip "${t}_tests" "not built: $exe"; continue; fi
    # Negative patterns: the known gaps, and without the driver the cases
    # that talk to it (they would only show that it was not built).
    local negative=${known_gaps[$t]#-} note=""
    [ -n "$negative" ] && note+="known gaps skipped: $negative; "
    if [ "$driver" != 1 ]; then
      negative+="${negative:+:}${driver_tests}"
      note+="driver cases ($driver_tests) skipped, $driver_note; "
    fi
    filter=()
    [ -n "$negative" ] && filter=("--gtest_filter=-$negative")
    if wrun "$exe" --gtest_brief=1 "${filter[@]}"; then
      pass "${t}_tests${note:+ (${note%; })}"
    else
      fail "${t}_tests" "exit $?"; show_last 60
    fi
  done

  # Registration with Wine's regsvr32, as a Windows user does it.
  local dll=$out/KeylockSO.dll registered=0 clsid=""
  if [ ! -f "$dll" ]; then
    skip "regsvr32" "not built: $bin/KeylockSO.dll"
  elif ! wrun regsvr32 /s "$(winpath "$dll")"; then
    fail "regsvr32" "exit $?"; show_last
  elif ! reg_query "HKCR\\$progid\\CLSID" /ve >"$tmp/q.txt"; then
    fail "regsvr32" "no HKCR\\$progid\\CLSID after registration"
  else
    clsid=$(grep -o '{[0-9A-Fa-f-]*}' "$tmp/q.txt" | head -n1)
    if reg_query "HKCR\\CLSID\\$clsid\\InprocServer32" /v ThreadingModel | grep -q 'REG_SZ[[:space:]]*Both$'; then
      registered=1; pass "regsvr32 ($progid -> $clsid, ThreadingModel Both)"
    else
      fail "regsvr32" "HKCR\\CLSID\\$clsid\\InprocServer32 has no ThreadingModel Both"
    fi
  fi

  # The clients. The key starts at normal for each of them.
  local co=$bin/co_client.exe js
  if [ "$registered" = 1 ] && [ "$driver" = 1 ] && [ -f "$co" ]; then
    wrun "$co" --set-key normal || { fail "key reset" "co_client --set-key normal"; show_last; }
  fi
  for js in tests/wine/*.js tests/wine/*.vbs; do
    [ -f "$js" ] || continue
    if [ "$registered" != 1 ]; then skip "$(basename "$js")" "not built: the registered module"; continue; fi
    local args=()
    [ "$driver" = 1 ] && args=(driver)
    if wrun cscript //nologo "$(winpath "$root/$js")" "${args[@]}" && grep -q '^PASS' <(tr -d '\r' <"$tmp/last.log"); then
      pass "$(basename "$js") (cscript${args:+, with the driver})"
    else
      # The failed checks and whatever else the run printed (a crash report).
      fail "$(basename "$js")" "cscript exit $?"
      tr -d '\r' <"$tmp/last.log" | grep -v '^ok ' | head -n 80 | sed 's/^/        /'
    fi
  done
  if [ ! -f "$co" ]; then
    skip "co_client" "not built: $co"
  elif [ "$registered" != 1 ]; then
    skip "co_client" "not built: the registered module"
  elif [ "$driver" != 1 ]; then
    skip "co_client" "key turns need the driver: $driver_note"
  elif wrun "$co"; then
    pass "co_client (status updates once, in order, on the CO's thread; freeze gates)"
  else
    fail "co_client" "exit $?"; show_last 60
  fi
  # The control object written as a Windows program, the same source that
  # the native install check builds against the stand-in package.
  local winstyle=$bin/winstyle_co.exe
  if [ ! -f "$winstyle" ]; then
    skip "winstyle_co" "not built: $winstyle"
  elif [ "$registered" != 1 ]; then
    skip "winstyle_co" "not built: the registered module"
  elif [ "$driver" != 1 ]; then
    skip "winstyle_co" "key turns need the driver: $driver_note"
  elif wrun "$winstyle" && grep -q '^winstyle_co: PASSED' <(tr -d '\r' <"$tmp/last.log"); then
    pass "winstyle_co (Windows-style source: wide literals, generic names, message loop)"
  else
    fail "winstyle_co" "exit $?"; show_last 40
  fi

  # regsvr32 /u must leave nothing behind that registration (or any test) wrote.
  if [ "$registered" = 1 ]; then
    if ! wrun regsvr32 /u /s "$(winpath "$dll")"; then
      fail "regsvr32 /u" "exit $?"; show_last
    elif ! export_classes "$after"; then
      fail "regsvr32 /u" "regedit /E failed"
    elif ! diff -u "$before" "$after" >"$tmp/classes.diff"; then
      fail "regsvr32 /u" "HKEY_CLASSES_ROOT differs from before registration"
      sed 's/^/        /' "$tmp/classes.diff" | head -n 40
    else
      pass "regsvr32 /u (HKEY_CLASSES_ROOT as before registration)"
    fi
  fi

  # The tool's registration with an OPOS device entry, its doctor on that
  # setup, and the removal of the entry and then of the module, each on its
  # own.
  local tool=$out/keylock.exe name=WineLane rc
  if [ ! -f "$tool" ] || [ ! -f "$dll" ]; then
    skip "keylock register" "not built: $bin/keylock.exe"
  elif wrun "$tool" register --device "$name"; rc=$?; [ $rc -ne 0 ]; then
    fail "keylock register" "exit $rc"; show_last
  elif ! reg_query "$device_root\\$name" /ve | grep -q "REG_SZ[[:space:]]*$progid\$"; then
    fail "keylock register" "no $device_root\\$name default value $progid"
  elif ! reg_query "HKCR\\$progid\\CLSID" /ve >/dev/null; then
    fail "keylock register" "the module is not registered"
  elif [ "$driver" = 1 ] && { wrun "$tool" doctor; rc=$?; [ $rc -ne 0 ]; }; then
    fail "keylock doctor" "exit $rc on a good setup"; show_last
  elif wrun "$tool" unregister --device "$name"; rc=$?; [ $rc -ne 0 ]; then
    fail "keylock unregister --device" "exit $rc"; show_last
  elif reg_query "$device_root\\$name" >/dev/null; then
    fail "keylock unregister --device" "$device_root\\$name is still there"
  elif ! reg_query "HKCR\\$progid\\CLSID" /ve >/dev/null; then
    fail "keylock unregister --device" "the module was unregistered with the device entry"
  elif wrun "$tool" unregister --device "$name"; rc=$?; [ $rc -ne 1 ]; then
    fail "keylock unregister --device" "exit $rc for a device that is not there (not 1)"; show_last
  elif wrun "$tool" unregister; rc=$?; [ $rc -ne 0 ]; then
    fail "keylock unregister" "exit $rc"; show_last
  elif ! export_classes "$after" || ! diff -u "$before" "$after" >"$tmp/classes.diff"; then
    fail "keylock unregister" "HKEY_CLASSES_ROOT differs from before registration"
    sed 's/^/        /' "$tmp/classes.diff" | head -n 40
  else
    pass "keylock register/doctor/unregister --device $name/unregister"
  fi

  # Without the driver's service: doctor names it with the line to run, and
  # the tool's cases for a missing driver run.
  if [ "$driver" = 1 ] && [ -f "$tool" ]; then
    if ! wrun sc stop KeylockGpd; then
      fail "keylock doctor without the driver" "sc stop KeylockGpd failed"; show_last
    else
      local i
      for i in $(seq 1 50); do
        wrun sc query KeylockGpd && tr -d '\r' <"$tmp/last.log" | grep -q STOPPED && break
        sleep 0.2
      done
      wrun "$tool" doctor; rc=$?
      if [ $rc -ne 1 ] || ! tr -d '\r' <"$tmp/last.log" | grep -q '^FAIL  driver service KeylockGpd: stopped' ||
        ! tr -d '\r' <"$tmp/last.log" | grep -q 'sc start KeylockGpd'; then
        fail "keylock doctor without the driver" "exit $rc, or no FAIL line for the stopped service"; show_last
      elif [ -f "$bin/com_tests.exe" ] && ! wrun "$bin/com_tests.exe" --gtest_brief=1 \
        --gtest_filter='RegisterTool.DoctorNamesEachFault:ToolCli.EveryCommandThatNeedsTheDriver*'; then
        fail "keylock doctor without the driver" "com_tests without the driver"; show_last 60
      else
        pass "keylock doctor without the driver (FAIL, sc start KeylockGpd)"
      fi
    fi
  fi

  WINEPREFIX=$prefix timeout 30 wineserver -k >/dev/null 2>&1 || true
  summary "$arch"
  [ ${#failed[@]} -eq 0 ]
}

summary() {
  local arch=$1 verdict=PASS line
  [ ${#failed[@]} -gt 0 ] && verdict=FAIL
  line="wine $arch: $verdict (${#passed[@]} passed, ${#failed[@]} failed, ${#skipped[@]} skipped; $((SECONDS - started)) s)"
  [ ${#failed[@]} -gt 0 ] && line+="; failed: $(join "${failed[@]}")"
  [ ${#skipped[@]} -gt 0 ] && line+="; skipped: $(join "${skipped[@]}")"
  log "$line"
  summaries+=("$line")
}
skipped_width() {
  log "wine $1: SKIPPED: $2"
  summaries+=("wine $1: SKIPPED: $2")
}

summaries=()
started=$SECONDS
status=0
for w in $widths; do
  run_width "$w" || status=1
done
log "=== wine lane ==="
for s in "${summaries[@]}"; do log "$s"; done
log "release artefacts: $out_root/x64 and $out_root/x86 (KeylockSO.dll, gpd.sys, keylock.exe)"
exit $status
