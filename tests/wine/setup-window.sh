#!/usr/bin/env bash
# KeylockSetup.exe on a virtual X display, driven from outside by
# setup_probe.exe (window messages only), in a Wine prefix of its own whose
# graphics driver is Wine's X11 one (the lane's prefix has the null driver).
#
#   tests/wine/setup-window.sh WIDTH RELEASE_DIR PROBE SHOTS_DIR
#
# WIDTH 64 or 32; RELEASE_DIR holds KeylockSO.dll, keylock.exe, gpd.sys and
# KeylockSetup.exe of that width; PROBE is setup_probe.exe of that width;
# the page shots (PNG) go to SHOTS_DIR. The steps: the window lists a device
# entry the tool wrote; Add writes one (refusing a poll period out of range
# as keylock register does) that the tool lists, and Remove takes it away;
# Test live opens the tool's entry and shows the key at normal; a
# turn with `keylock turn` appears with its event row; the driver's service
# Freeze events holds the next turn back until it is cleared; the driver's
# service stopped, the window says so and CheckHealth gives 107; the Doctor
# page has the FAIL row of the stopped service, and Copy report puts the
# report on the clipboard as keylock doctor prints it; with the driver
# started again, an entry with advanced power reporting opened live lists
# the power state off (2002) once the driver is stopped and online (2001)
# once it is started again; WM_CLOSE ends the program with status 0 and
# nothing of it left running.
# Exit 0 when every step held, 1 when one failed, 77 (skip) when the display
# pieces are missing (the reason is printed).
set -uo pipefail

if [ $# -ne 4 ]; then
  echo "usage: $0 64|32 RELEASE_DIR PROBE SHOTS_DIR" >&2
  exit 2
fi
width=$1 release=$2 probe=$3 shots=$4
here=$(cd "$(dirname "$0")" && pwd)
run=$here/../../cmake/wine-run.sh
for tool in Xvfb import identify; do
  command -v "$tool" >/dev/null || { echo "SKIP: no $tool (Debian packages xvfb, imagemagick: scripts/lib/packages.sh)"; exit 77; }
done
for f in KeylockSO.dll keylock.exe gpd.sys KeylockSetup.exe; do
  [ -f "$release/$f" ] || { echo "SKIP: not built: $release/$f"; exit 77; }
done
[ -f "$probe" ] || { echo "SKIP: not built: $probe"; exit 77; }
. "$here/../../scripts/lib/wine.sh"
. "$here/../../scripts/lib/wine-start.sh"
wine_loader "$width"
case $? in
  0) ;;
  2) echo "$0: WIDTH must be 64 or 32" >&2; exit 2 ;;
  *) echo "SKIP: no $width-bit Wine loader ($wine_package)"; exit 77 ;;
esac

tmp=$(mktemp -d "${TMPDIR:-/tmp}/keylock-setup.XXXXXX")
export KEYLOCK_WINE_PREFIX=$tmp/prefix WINEPREFIX=$tmp/prefix WINEDEBUG=-all KEYLOCK_WINE_TIMEOUT=120
xvfb=
setup=
cleanup() {
  [ -n "$setup" ] && kill "$setup" 2>/dev/null
  timeout 30 wineserver -k >/dev/null 2>&1
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT

failures=0
step() {
  local name=$1
  shift
  if "$@" >"$tmp/step.txt" 2>&1; then
    echo "ok   $name"
  else
    echo "FAIL $name"
    failures=$((failures + 1))
  fi
  sed 's/^/     /' "$tmp/step.txt"
}
wrun() { "$run" "$width" "$@"; }

# A display of its own: Xvfb picks a free number and writes it to fd 3.
exec 3>"$tmp/display"
Xvfb -displayfd 3 -screen 0 1280x900x24 -nolisten tcp >"$tmp/xvfb.log" 2>&1 &
xvfb=$!
exec 3>&-
for _ in $(seq 100); do [ -s "$tmp/display" ] && break; sleep 0.1; done
[ -s "$tmp/display" ] || { echo "SKIP: Xvfb did not start: $(tail -n 3 "$tmp/xvfb.log")"; exit 77; }
export DISPLAY=:$(head -n 1 "$tmp/display")
echo "display $DISPLAY"

# The prefix, its server kept up for the driver's service; the module
# registered and a device entry written by the tool, as an installation
# leaves them.
wrun wineboot >/dev/null 2>&1 || { echo "FAIL the prefix cannot be made"; exit 1; }
timeout 30 wineserver -p >/dev/null 2>&1
"$here/../../platform/gpd/install-under-wine.sh" "$WINEPREFIX" "$width" "$release/gpd.sys" >"$tmp/driver.txt" 2>&1 ||
  { echo "FAIL the driver does not start"; cat "$tmp/driver.txt"; exit 1; }
mkdir -p "$WINEPREFIX/drive_c/Keylock"
cp "$release/KeylockSO.dll" "$release/keylock.exe" "$release/KeylockSetup.exe" "$WINEPREFIX/drive_c/Keylock/"
tool='C:\Keylock\keylock.exe'
step "keylock register --device SetupLane --poll-interval 100" wrun "$tool" register --device SetupLane --poll-interval 100
step "keylock register --device SetupPower --power-reporting advanced" \
  wrun "$tool" register --device SetupPower --power-reporting advanced
step "keylock turn normal" wrun "$tool" turn normal

# The window, started as from its shortcut.
(cd "$WINEPREFIX/drive_c/Keylock" && wine_start "$tmp/setup.out" "$tmp/setup.txt" "$loader" 'C:\Keylock\KeylockSetup.exe') &
setup=$!

# The page on show captured from the display where the probe says the
# window is; the picture must have the window's size and more than a few
# colours (a blank or black one has one or two).
shot() {
  local page=$1 geometry png=$shots/setup-$1-$width.png
  geometry=$(sed -n 's/^window \([0-9]*x[0-9]*+[0-9-]*+[0-9-]*\)$/\1/p' "$tmp/page.txt" | tail -n 1)
  [ -n "$geometry" ] || { echo "the probe said nowhere where the window is"; return 1; }
  import -display "$DISPLAY" -window root -crop "$geometry" +repage "$png" || return 1
  local info
  info=$(identify -format '%wx%h %k' "$png") || return 1
  echo "$png: $info"
  [ "${info%% *}" = "${geometry%%+*}" ] || { echo "the shot is ${info%% *}, the window $geometry"; return 1; }
  [ "${info##* }" -gt 8 ] || { echo "the shot is blank: ${info##* } colours"; return 1; }
}
page_step() {
  local page=$1 name=$2
  shift 2
  step "$name" "$@"
  cp "$tmp/step.txt" "$tmp/page.txt"
  if shot "$page" >"$tmp/shot.txt" 2>&1; then echo "ok   shot of the $page page"; else echo "FAIL shot of the $page page"; failures=$((failures + 1)); fi
  sed 's/^/     /' "$tmp/shot.txt"
}
mkdir -p "$shots"
page_step devices "the Devices page lists SetupLane" wrun "$probe" devices SetupLane
step "Add writes a device entry, refusing a poll period out of range" wrun "$probe" add SetupAdded 19 250 "250 ms"
# Without a period, what keylock register gives a new entry.
step "Add without a poll period" wrun "$probe" add SetupBare 5001 - "100 ms"
step "keylock devices lists the added entries" wrun "$tool" devices
for d in SetupAdded SetupBare; do
  grep -q "$d" "$tmp/step.txt" || { echo "FAIL keylock devices does not list $d"; failures=$((failures + 1)); }
done
step "Remove takes SetupAdded away again" wrun "$probe" remove SetupAdded
step "Remove takes SetupBare away again" wrun "$probe" remove SetupBare
step "Test live shows the key at normal" wrun "$probe" live SetupLane normal
step "keylock turn supervisor" wrun "$tool" turn supervisor
page_step live "the turn appears on the live page" wrun "$probe" turn supervisor 3
step "Freeze events holds updates back" wrun "$probe" freeze
step "keylock turn lock, while frozen" wrun "$tool" turn lock
# Several poll periods of 100 ms.
step "the frozen turn arrives once the freeze ends" wrun "$probe" held lock 1 800
step "the driver's service stopped" "$here/../../platform/gpd/install-under-wine.sh" "$WINEPREFIX" "$width" --stop
step "the live page says the driver is gone" wrun "$probe" driver-down
page_step doctor "the Doctor page names the stopped service" wrun "$probe" doctor "driver service KeylockGpd: stopped"
# The driver's service started as the doctor says, in the same server.
driver_start() {
  wrun sc start KeylockGpd || return 1
  "$here/../../platform/gpd/install-under-wine.sh" "$WINEPREFIX" "$width" --check
}
step "the driver's service started again" driver_start
# A driver loaded again starts its register afresh: the key put back at
# normal either way.
step "keylock turn normal, the driver back" wrun "$tool" turn normal
step "Test live opens SetupPower at normal" wrun "$probe" live SetupPower normal
step "SetupPower reports the power state online" wrun "$probe" power SetupPower online 2001
step "the driver's service stopped under SetupPower" "$here/../../platform/gpd/install-under-wine.sh" "$WINEPREFIX" "$width" --stop
page_step power "the live page lists the power state off" wrun "$probe" power SetupPower off 2002
step "the driver's service started again under SetupPower" driver_start
step "the live page lists the power state online again" wrun "$probe" power SetupPower online 2001
step "WM_CLOSE ends the program" wrun "$probe" close
# The program's own process has ended by now; its loader follows.
ended=no
for _ in $(seq 100); do kill -0 "$setup" 2>/dev/null || { ended=yes; break; }; sleep 0.1; done
if [ $ended = yes ]; then
  wait "$setup"
  status=$?
  setup=
  if [ $status -eq 0 ]; then echo "ok   the program's process is gone, status 0"; else echo "FAIL KeylockSetup ended with $status"; failures=$((failures + 1)); fi
else
  echo "FAIL KeylockSetup is still running after WM_CLOSE"
  failures=$((failures + 1))
fi
cat "$tmp/setup.out" "$tmp/setup.txt" 2>/dev/null >"$tmp/setup.all"
if [ -s "$tmp/setup.all" ]; then echo "KeylockSetup wrote:"; sed 's/^/     /' "$tmp/setup.all" | head -n 20; fi

if [ "$failures" -eq 0 ]; then echo "PASS setup window ($width-bit)"; exit 0; fi
echo "FAIL setup window ($width-bit): $failures steps failed"
exit 1
