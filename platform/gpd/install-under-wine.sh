#!/usr/bin/env bash
# Installs and starts gpd.sys as the kernel service "KeylockGpd" in a Wine
# prefix, so that CreateFileA("\\\\.\\GpdDev") opens it in that prefix.
#
#   platform/gpd/install-under-wine.sh PREFIX WIDTH SYS_PATH
#   platform/gpd/install-under-wine.sh PREFIX WIDTH --stop
#
# PREFIX    the Wine prefix (made with wineboot if it does not exist yet)
# WIDTH     64 (wine64, 64-bit prefix) or 32 (wine, WINEARCH=win32 prefix)
# SYS_PATH  the gpd.sys built for that width
# --stop    stop the service instead (it stays installed); exit 0 once it
#           reports STOPPED
#
# The prefix's wineserver is restarted and made persistent (wineserver -p):
# the service lives in Wine's device host and would stop with the prefix's
# last process.
# The caller ends it with `WINEPREFIX=PREFIX wineserver -k` when done.
# Running the script again replaces the driver file and restarts the
# service. Exit 0 once the service reports RUNNING; non-zero otherwise.
set -uo pipefail

if [ $# -ne 3 ]; then
  echo "usage: $0 PREFIX WIDTH SYS_PATH" >&2
  exit 2
fi
prefix=$1 width=$2 sys=$3
service=KeylockGpd
. "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib/wine.sh"
if ! wine_loader "$width"; then
  [ -z "$loader" ] && { echo "$0: WIDTH must be 64 or 32, not '$width'" >&2; exit 2; }
  echo "$0: no $width-bit Wine loader at $loader (install $wine_package)" >&2
  exit 2
fi
if [ "$sys" != --stop ] && [ ! -f "$sys" ]; then
  echo "$0: no driver at $sys" >&2
  exit 2
fi
export WINEPREFIX=$prefix WINEDEBUG=${WINEDEBUG:--all}
log=$(mktemp "${TMPDIR:-/tmp}/install-under-wine.XXXXXX")
trap 'rm -f "$log" "$log.err"' EXIT
step() { timeout --kill-after=10 120 "$@"; }
# A program of the prefix, bounded, started again when Wine failed to start
# it; its standard output in $log, its standard error in $log.err.
wrun() { wine_start "$log" "$log.err" timeout --kill-after=10 120 "$loader" "$@"; }
# The service's state as sc query names it (STOPPED, RUNNING, ...), or
# nothing when sc cannot query it.
state() { wrun sc query "$service" && tr -d '\r' <"$log" | sed -n 's/^ *STATE *: *[0-9]* *\([A-Z_]*\).*/\1/p' | head -n 1; }
say() { printf 'install-under-wine: %s\n' "$*"; }

if [ "$sys" = --stop ]; then
  wrun sc stop "$service" || { say "sc stop $service failed"; cat "$log" "$log.err" | tr -d '\r' >&2; exit 1; }
  for _ in $(seq 1 50); do
    if [ "$(state)" = STOPPED ]; then
      say "$service stopped in $prefix ($width-bit)"
      exit 0
    fi
    sleep 0.2
  done
  say "$service did not reach STOPPED"
  exit 1
fi

mkdir -p "$prefix"
if [ ! -d "$prefix/drive_c/windows/system32" ]; then
  say "creating prefix $prefix"
  step wineserver -p >/dev/null 2>&1 || true
  wrun wineboot -i || { say "wineboot -i failed"; cat "$log.err" | tr -d '\r' >&2; exit 1; }
fi
# Right after a prefix is made, Wine 8 can leave two service managers
# running, which answer sc in turn and disagree about the service. A restart
# of the prefix's wineserver leaves one. Programs still running in the
# prefix end here.
step wineserver -k >/dev/null 2>&1 || true
step wineserver -p >/dev/null 2>&1 || true
wrun wineboot || { say "wineboot (restart) failed"; cat "$log.err" | tr -d '\r' >&2; exit 1; }

# A service already there (a second run) is stopped first, so the new file
# is the one that loads.
if wrun sc query "$service"; then
  wrun sc stop "$service" || true
  for _ in $(seq 1 50); do
    [ "$(state)" = STOPPED ] && break
    sleep 0.2
  done
fi

drivers=$prefix/drive_c/windows/system32/drivers
mkdir -p "$drivers"
cp -f "$sys" "$drivers/gpd.sys" || { say "cannot copy $sys to $drivers"; exit 1; }

# sc reports its error codes on Wine's err channel. While the prefix's
# service manager is still starting (a fresh prefix), it answers 1055 (the
# database is locked): try again, a bounded number of times.
sc_retry() {
  local out i
  for i in $(seq 1 30); do
    if WINEDEBUG=-all,err+sc wrun sc "$@"; then return 0; fi
    out=$(cat "$log" "$log.err")
    case $out in
      *" 1073"*) return 0 ;;  # create: already exists
      *" 1056"*) return 0 ;;  # start: already running
      *" 1055"*) sleep 1 ;;   # service database locked: retry
      *) printf '%s\n' "$out" | tr -d '\r' >&2; return 1 ;;
    esac
  done
  printf '%s\n' "$out" | tr -d '\r' >&2
  return 1
}
sc_retry create "$service" type= kernel start= demand binPath= 'C:\windows\system32\drivers\gpd.sys' ||
  { say "sc create failed"; exit 1; }
sc_retry start "$service" || { say "sc start failed"; exit 1; }

# Bounded wait until the device host reports the service running.
for _ in $(seq 1 50); do
  if [ "$(state)" = RUNNING ]; then
    say "$service running in $prefix ($width-bit)"
    exit 0
  fi
  sleep 0.2
done
say "$service did not reach RUNNING"
wrun sc query "$service"
cat "$log" "$log.err" | tr -d '\r' >&2
exit 1
