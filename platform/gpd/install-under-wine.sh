#!/usr/bin/env bash
# Installs and starts gpd.sys as the kernel service "KeylockGpd" in a Wine
# prefix, so that CreateFileA("\\\\.\\GpdDev") opens it in that prefix.
#
#   platform/gpd/install-under-wine.sh PREFIX WIDTH SYS_PATH
#   platform/gpd/install-under-wine.sh PREFIX WIDTH --stop
#   platform/gpd/install-under-wine.sh PREFIX WIDTH --check
#   platform/gpd/install-under-wine.sh PREFIX WIDTH --server
#
# PREFIX    the Wine prefix (made with wineboot if it does not exist yet)
# WIDTH     64 (wine64, 64-bit prefix) or 32 (wine, WINEARCH=win32 prefix)
# SYS_PATH  the gpd.sys built for that width
# --stop    stop the service instead (it stays installed); exit 0 once it
#           reports STOPPED
# --check   say whether the service runs, under the server the installation
#           started, and if not, what ended it (that server, the driver's
#           host by itself, or a stop request); exit 0 when it runs
# --server  only (re)start the prefix's server, persistent; exit 0 once the
#           persistent one runs
#
# The service lives in Wine's device host (winedevice.exe), which the
# prefix's wineserver ends, with every other service, as soon as no program
# is left in the prefix, unless the server is persistent. `wineserver -p`
# starts a persistent one, but fails (status 2) when a server runs already,
# and a server that a program starts by itself is not persistent (Debian's
# wineserver wrapper passes -p0): so the server is restarted until the
# persistent one is the one that runs.
# The caller ends it with `WINEPREFIX=PREFIX wineserver -k` when done.
#
# Beside the prefix: PREFIX.services.log, what the prefix's services (the
# driver's host among them) write to standard error, a crash report
# included; PREFIX.driver, the server and host the installation left
# running, which --check compares with what runs.
# Running the script again replaces the driver file and restarts the
# service. Exit 0 once the service reports RUNNING; non-zero otherwise.
set -uo pipefail

if [ $# -ne 3 ]; then
  echo "usage: $0 PREFIX WIDTH SYS_PATH|--stop|--check|--server" >&2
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
case $sys in
  --stop | --check | --server) ;;
  *) [ -f "$sys" ] || { echo "$0: no driver at $sys" >&2; exit 2; } ;;
esac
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
state_file=$prefix.driver
services_log=$prefix.services.log

# The prefix's wineserver, if one runs: it works in a folder named after the
# prefix's device and inode.
server_pid() {
  local id p dev inode
  dev=$(stat -c %D "$prefix" 2>/dev/null) && inode=$(stat -c %i "$prefix") || return 1
  id=$(printf 'server-%s-%x' "$dev" "$inode")
  for p in $(pgrep -x 'wineserver(32|64)?'); do
    [ "$(basename "$(readlink "/proc/$p/cwd" 2>/dev/null)")" = "$id" ] && { echo "$p"; return 0; }
  done
  return 1
}
# Whether server PID was started persistent (its arguments hold -p).
persistent() { tr '\0' '\n' <"/proc/$1/cmdline" 2>/dev/null | grep -qx -- -p; }
# The driver's host: the process that has this prefix's gpd.sys mapped.
host_pid() {
  local p file
  file=$(realpath -m "$prefix")/drive_c/windows/system32/drivers/gpd.sys
  for p in $(pgrep -f winedevice.exe); do
    grep -qF "$file" "/proc/$p/maps" 2>/dev/null && { echo "$p"; return 0; }
  done
  return 1
}
start_persistent_server() {
  local pid
  for _ in $(seq 1 10); do
    step wineserver -k >/dev/null 2>&1
    step wineserver -w >/dev/null 2>&1
    step wineserver -p >/dev/null 2>&1 && pid=$(server_pid) && persistent "$pid" && return 0
    # A program of the prefix started a server of its own in between.
    sleep 0.5
  done
  say "could not start a persistent wineserver for $prefix (a program of the prefix keeps starting one)"
  return 1
}

if [ "$sys" = --server ]; then
  mkdir -p "$prefix"
  start_persistent_server || exit 1
  say "persistent wineserver $(server_pid) for $prefix"
  exit 0
fi

if [ "$sys" = --check ]; then
  read -r installed_server installed_host 2>/dev/null <"$state_file" || installed_server="" installed_host=""
  server=$(server_pid) host=$(host_pid)
  if [ -n "$host" ] && [ -n "$server" ] && [ "$server" = "$installed_server" ]; then
    if [ "$host" = "$installed_host" ]; then
      say "$service runs in host $host under server $server, as installed"
    else
      say "$service runs in host $host under server $server (it was stopped and started again)"
    fi
    exit 0
  fi
  current=$(state)
  # A service just started again may not have its host yet.
  if [ "$current" = RUNNING ] || [ "$current" = START_PENDING ]; then
    for _ in $(seq 1 20); do
      host=$(host_pid) && break
      sleep 0.2
    done
  fi
  if [ -z "$installed_server" ]; then
    say "$service ${current:-unknown}: not installed by this script in $prefix (no $state_file)"
  elif [ "$server" != "$installed_server" ]; then
    if [ -n "$server" ]; then
      now="$server, $(persistent "$server" && echo persistent || echo "not persistent: a program started it")"
    else
      now=none
    fi
    say "$service ${current:-unknown}: the prefix's server $installed_server that the installation started" \
      "has ended (now: $now), and every service of the prefix with it"
  elif [ -n "$host" ]; then
    say "$service runs in host $host under server $server (it was stopped and started again)"
    exit 0
  elif [ "$current" = RUNNING ]; then
    say "$service reported RUNNING, but its host winedevice.exe has ended while server $server ran:" \
      "the driver or its host crashed or was killed (the service manager cannot start it again until the server restarts)"
  else
    say "$service ${current:-unknown}: its host ended after a stop request (sc stop, ControlService, --stop)"
  fi
  if [ -s "$services_log" ]; then
    say "the last lines the prefix's services wrote ($services_log):"
    tail -n 15 "$services_log" | tr -d '\r' | sed 's/^/  /'
  fi
  exit 1
fi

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
rm -f "$state_file"
if [ ! -d "$prefix/drive_c/windows/system32" ]; then
  say "creating prefix $prefix"
  start_persistent_server || exit 1
  wrun wineboot -i || { say "wineboot -i failed"; cat "$log.err" | tr -d '\r' >&2; exit 1; }
fi
# Right after a prefix is made, Wine 8 can leave two service managers
# running, which answer sc in turn and disagree about the service. A restart
# of the prefix's wineserver leaves one. Programs still running in the
# prefix end here.
start_persistent_server || exit 1
# The services this boot starts (the driver's host among them) keep its
# standard error: the log, with Wine's error lines of a crash.
WINEDEBUG=-all,err+seh,err+module,err+ntoskrnl,err+service wine_start "$log" "$services_log" \
  timeout --kill-after=10 120 "$loader" wineboot || { say "wineboot (restart) failed"; tr -d '\r' <"$services_log" >&2; exit 1; }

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
  if [ "$(state)" = RUNNING ] && host=$(host_pid); then
    server=$(server_pid)
    echo "$server $host" >"$state_file"
    say "$service running in $prefix ($width-bit): host $host, persistent server $server"
    exit 0
  fi
  sleep 0.2
done
say "$service did not reach RUNNING"
wrun sc query "$service"
cat "$log" "$log.err" | tr -d '\r' >&2
exit 1
