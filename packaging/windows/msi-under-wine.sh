#!/usr/bin/env bash
# The Keylock MSI of one width, installed and removed as an integrator does it
# (msiexec /qn), in a fresh Wine prefix of its own:
#
#   packaging/windows/msi-under-wine.sh 64|32 [PHASE...]
#
# PHASE: install, device, upgrade, rebuild, inuse (default: all, in this
# order). Each
# phase starts from the prefix's snapshot and must end with it, so the
# phases may also run one per prefix, side by side (the Wine lane's
# wine.msi.* tests do).
#
# Settings (environment; the paths are Unix paths):
#   MSI            the package under test                  (required)
#   PROGID         the class's ProgID                       (required)
#   DEVICE_ROOT    the OPOS Keylock device key, HKLM\...    (required)
#   MSI_OLDER      an earlier version of it                 (phase upgrade)
#   MSI_REBUILD    another build of the same version        (phase rebuild)
#   RELEASE        the release folder of the width          (required)
#   RELEASE32      the x86 release folder                   (width 64)
#   CO_CLIENT      co_client.exe of the width               (required)
#   CO_CLIENT32    the 32-bit co_client.exe, run under WOW64 against the
#                  32-bit module                            (width 64, optional)
#   CONTROL_APP    control_app.exe of the width, a retail application that
#                  opens an installed device entry through the public OPOS
#                  control object                           (phase upgrade)
#   OPOS_CCO       that control object's folder (x64/, x86/OPOSKeylock.ocx);
#                  without it or CONTROL_APP the application's check is
#                  skipped and says so
#   MSI_WINE_KEEP=1  keep the prefix for a look afterwards
#
# What it checks, in order:
#   (always)    regsvr32 of the release modules at the installed paths: the
#               class entries it writes are what the package must write
#   install     ADDLOCAL=ALL: files, class entries as regsvr32 writes them,
#               the device entry "Keylock" in each width's view, the driver
#               service running, keylock.exe reading the key, naming the
#               version and finding nothing wrong (doctor), co_client (and
#               the 32-bit one under WOW64) passing against the installed
#               module
#   remove      msiexec /x: no file, no service, and `reg export` of HKLM and
#               HKCR (each registry view) equal to the snapshot taken before
#               installing
#   device      DEVICE="": no device entry in any view; DEVICE=LaneTill: that
#               entry and no other, removed again by /x; a DEVICE of 255
#               characters, the longest key name, likewise; DEVICE="" with
#               ADDLOCAL=ALL, a DEVICE with a backslash or of 256
#               characters (with its message in the log) and a POLLINTERVAL
#               out of range are refused and change nothing; POLLINTERVAL
#               sets the entry's period; another vendor's device entry
#               beside ours survives removal
#   upgrade     the earlier version with DEVICE=FrontLock, POLLINTERVAL=250
#               and the driver, PowerReporting written by hand, then
#               this version with no property at all: one product left, its
#               version, the files, FrontLock with its period and its
#               PowerReporting, the driver running, a retail application
#               opening FrontLock and getting its events and power states;
#               /x leaves the snapshot
#   rebuild     this package, then another build of the same version: the
#               rebuild replaces it (one product), keeping its settings
#   inuse       /x while a retail application holds the device open: 3010,
#               the log names the file and the application, the registry
#               entries and the driver go at once and the application sees
#               the power state go offline; the files it holds stay until
#               the next restart (wineboot -r), which leaves the snapshot
# One line per check ("ok" or "FAIL"), a summary line, exit status 0 only when
# every check passed; 77 (skipped) when MSI was not built.
set -uo pipefail

width=${1:-}
shift || true
phases=("$@")
[ ${#phases[@]} -eq 0 ] && phases=(install device upgrade rebuild inuse)
for phase in "${phases[@]}"; do
  case $phase in
    install|device|upgrade|rebuild|inuse) ;;
    *) echo "$0: unknown phase '$phase' (install, device, upgrade, rebuild, inuse)" >&2; exit 2 ;;
  esac
done
case $width in
  64) views=(64 32) ;;
  32) views=(32) ;;
  *) echo "usage: $0 64|32 [install|device|upgrade|rebuild|inuse...]" >&2; exit 2 ;;
esac
for v in PROGID DEVICE_ROOT; do
  [ -n "${!v:-}" ] || { echo "$0: $v is not set" >&2; exit 2; }
done
# A package the build could not make is no failure of this check.
if [ -n "${MSI:-}" ] && [ ! -f "$MSI" ]; then
  echo "SKIP: not built: $MSI (the msi target of the build says why)"
  exit 77
fi
for v in MSI RELEASE CO_CLIENT; do
  if [ -z "${!v:-}" ] || [ ! -e "${!v}" ]; then
    echo "$0: $v is not set or does not exist: '${!v:-}'" >&2
    exit 2
  fi
done
if [ "$width" = 64 ] && { [ -z "${RELEASE32:-}" ] || [ ! -d "$RELEASE32" ]; }; then
  echo "$0: RELEASE32 (the x86 release folder) is needed for width 64" >&2
  exit 2
fi
# Absolute paths: the prefix's programs get them through drive Z:.
for v in MSI MSI_OLDER MSI_REBUILD RELEASE RELEASE32 CO_CLIENT CO_CLIENT32 CONTROL_APP OPOS_CCO; do
  [ -n "${!v:-}" ] && [ -e "${!v}" ] && printf -v "$v" '%s' "$(realpath "${!v}")"
done

progid=$PROGID
device_root=$DEVICE_ROOT
# The product version, from the package's name (KeylockSO-<version>-<arch>.msi).
version=$(basename "$MSI" .msi | sed 's/^KeylockSO-//; s/-x[0-9]*$//')
vendor_key='HKLM\SOFTWARE\Varnok\Keylock'
service=KeylockGpd
product_name="Keylock OPOS Service Object"
step_timeout=300

tmp=$(mktemp -d "${TMPDIR:-/tmp}/keylock-msi.XXXXXX")
prefix=$tmp/prefix
export WINEPREFIX=$prefix WINEDEBUG=-all
cleanup() {
  timeout 30 wineserver -k >/dev/null 2>&1 || true
  if [ "${MSI_WINE_KEEP:-0}" = 1 ]; then echo "msi: prefix kept in $prefix"; else rm -rf "$tmp"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

checks=0 failures=0
ok() { checks=$((checks + 1)); echo "  ok    $*"; }
fail() { checks=$((checks + 1)); failures=$((failures + 1)); echo "  FAIL  $*"; }
check() { local what=$1; shift; if "$@"; then ok "$what"; else fail "$what"; fi; }
show() { sed 's/\r$//; s/^/        /' "$1" | tail -n "${2:-30}"; }

# A Windows program of the prefix's width, through the lane's runner (which
# bounds it and starts again a start that Wine failed before the program
# ran), output in $tmp/last.log; and a 32-bit one under WOW64 (width 64
# only), started the same way.
top=$(cd "$(dirname "$0")/../.." && pwd)
run_wine=$top/cmake/wine-run.sh
. "$top/scripts/lib/wine.sh"
wrun() { KEYLOCK_WINE_PREFIX=$prefix KEYLOCK_WINE_TIMEOUT=$step_timeout "$run_wine" "$width" "$@" >"$tmp/last.log" 2>&1; }
wrun32() {
  wine_start "$tmp/last.log" "$tmp/last.err" timeout --kill-after=10 "$step_timeout" /usr/lib/wine/wine "$@"
  local status=$?
  cat "$tmp/last.err" >>"$tmp/last.log"
  return $status
}
# A path on this machine as the prefix's programs name it (drive Z: is /).
winpath() { local p=${1//\//\\}; printf 'Z:%s' "$p"; }

# --- The prefix ----------------------------------------------------------------
# The first program makes the prefix (wine-run.sh runs wineboot -i).
if ! wrun reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f; then
  echo "msi x$width: the prefix could not be made"; show "$tmp/last.log"; exit 1
fi
# A server restart makes the desktop read the graphics setting, and leaves
# one service manager (a new prefix can start two).
# Persistent, so the driver that the package installs outlives each program.
"$(dirname "$0")/../../platform/gpd/install-under-wine.sh" "$prefix" "$width" --server >/dev/null ||
  { echo "msi x$width: could not start a persistent wineserver"; exit 1; }
wrun wineboot || { echo "msi x$width: wineboot after the restart failed"; show "$tmp/last.log"; exit 1; }
[ "$(readlink "$prefix/dosdevices/z:")" = / ] || { echo "msi x$width: drive Z: of the prefix is not /"; exit 1; }

if [ "$width" = 64 ]; then
  arch=x64 pf='C:\Program Files\Keylock' pf32='C:\Program Files (x86)\Keylock'
  drivers='C:\windows\system32\drivers'
else
  arch=x86 pf='C:\Program Files\Keylock' pf32='' drivers='C:\windows\system32\drivers'
fi
pf_unix="$prefix/drive_c/Program Files/Keylock"
pf32_unix=""
[ -n "$pf32" ] && pf32_unix="$prefix/drive_c/Program Files (x86)/Keylock"
drivers_unix=$prefix/drive_c/windows/system32/drivers
# The Start menu folder of the setup window's shortcut: all users' on
# Windows (the package is per machine); Wine 8's msiexec puts it in the
# installing user's.
menu_all="$prefix/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Keylock"
menu_user="$prefix/drive_c/users/$(id -un)/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Keylock"
echo "=== msi $arch: $(basename "$MSI") in $prefix: ${phases[*]} ==="

# --- Registry snapshots ----------------------------------------------------------
# `reg export` of HKLM and HKCR in each registry view, one record per line:
# "VIEW|[KEY]" and "VIEW|[KEY]|value", continuation lines joined. Left out
# are two keys that no installer writes: the ones Wine's display driver adds
# under Control\Video each time a desktop process starts, and the service
# manager's start counter Control\ServiceCurrent (volatile on Windows too).
# An export that fails, or comes back without its header or with a fraction
# of the keys the first snapshot had in that view, makes the snapshot
# nothing but the line "SNAPSHOT FAILED: <why>" (status 1): same_as then
# says the snapshot failed, instead of comparing the registry with a torso.
snapshot() {
  local out=$1 root view file why
  : >"$out"
  for root in HKLM HKCR; do
    for view in "${views[@]}"; do
      file="$tmp/export.reg"
      rm -f "$file"
      why=""
      if ! wrun reg export "$root" "$(winpath "$file")" /y "/reg:$view"; then
        why="reg export $root /reg:$view: $(tr -d '\r' <"$tmp/last.log" | sed '/^$/d' | tail -n 3 | paste -s -d ' ')"
      else
        why=$(export_short "$file" "$root/$view")
      fi
      if [ -n "$why" ]; then
        echo "SNAPSHOT FAILED: $why" >"$out"
        return 1
      fi
      iconv -f UTF-16 -t UTF-8 "$file" | awk -v view="$root/$view" '
        { sub(/\r$/, "") }
        NR == 1 { next }
        joining { sub(/^ +/, ""); line = line $0
                  if (line ~ /\\$/) { sub(/\\$/, "", line); next }
                  joining = 0; print view "|" key "|" line; next }
        /^\[/ { key = $0; print view "|" key; next }
        /^$/ { next }
        { line = $0; if (line ~ /\\$/) { sub(/\\$/, "", line); joining = 1; next }
          print view "|" key "|" line }' |
        grep -v -F -e '|[HKEY_LOCAL_MACHINE\System\CurrentControlSet\Control\Video\' \
          -e '|[HKEY_LOCAL_MACHINE\System\CurrentControlSet\Control\ServiceCurrent]' >>"$out"
    done
  done
}
# Why the export FILE of VIEW ("HKLM/64") is not a whole one, or nothing:
# no file, no header, or fewer keys than half of what the first snapshot
# ($before, once taken) had in that view, where a package changes a few.
export_short() {
  local keys had header
  [ -s "$1" ] || { echo "reg export $2 wrote nothing"; return; }
  header=$(head -c 128 "$1" | iconv -f UTF-16 -t UTF-8 2>/dev/null | head -n 1)
  [[ $header == "Windows Registry Editor Version 5.00"* ]] ||
    { echo "reg export $2 wrote no registry file ($(wc -c <"$1") bytes)"; return; }
  keys=$(iconv -f UTF-16 -t UTF-8 "$1" | grep -c '^\[')
  had=0
  [ -n "${before:-}" ] && [ -s "$before" ] && had=$(grep -c "^$2|\[[^|]*\]\$" "$before")
  if [ "$keys" -lt 20 ] || [ "$keys" -lt $((had / 2)) ]; then
    echo "reg export $2 came back short: $keys keys, where the first snapshot had $had"
  fi
}
# The records of the class: its CLSID (either view) and its ProgID, as HKCR
# shows them; a failed snapshot's line as it is.
class_records() {
  local clsid
  grep '^SNAPSHOT FAILED: ' "$1" && return 0
  clsid=$(grep -o "^HKCR/[0-9]*|\[HKEY_CLASSES_ROOT\\\\$progid\\\\CLSID\]|@=\"{[^\"]*}\"" "$1" | head -n1 | grep -o '{[^}]*}')
  [ -n "$clsid" ] || return 0
  grep -F "$clsid" "$1" | grep '^HKCR/' | grep -v -F 'Installer\'
  grep -F "[HKEY_CLASSES_ROOT\\$progid" "$1" | grep '^HKCR/'
}
same_as() {
  local f
  for f in "$1" "$2"; do
    if grep -q '^SNAPSHOT FAILED: ' "$f"; then
      echo "        the registry snapshot $(basename "$f") failed, nothing compared: $(sed -n 's/^SNAPSHOT FAILED: //p' "$f" | head -n 1)"
      return 1
    fi
  done
  if diff -u "$1" "$2" >"$tmp/diff.txt"; then return 0; fi
  sed 's/^/        /' "$tmp/diff.txt" | head -n 40
  return 1
}

# --- Queries -----------------------------------------------------------------------
# The default value of a key in a view, "" when the key is missing.
default_value() {
  wrun reg query "$1" /ve "/reg:$2" || return 0
  tr -d '\r' <"$tmp/last.log" | sed -n 's/^ *(Default) *REG_SZ *//p'
}
key_exists() { wrun reg query "$1" "/reg:$2"; }
service_state() {
  wrun sc query "$service" || { echo none; return; }
  tr -d '\r' <"$tmp/last.log" | sed -n 's/^ *STATE *: *[0-9]* *//p' | head -n1
}
devices_are() {
  # devices_are NAME...: exactly these device entries, in every view, each
  # naming the ProgID; none at all when no name is given.
  local view name ok=0 listed
  for view in "${views[@]}"; do
    listed=""
    if key_exists "$device_root" "$view"; then
      listed=$(tr -d '\r' <"$tmp/last.log" | grep -i "^HKEY_LOCAL_MACHINE.*\\\\Keylock\\\\" | sed 's/.*\\//' | sort | tr '\n' ' ')
    fi
    local want
    want=$(printf '%s\n' "$@" | sed '/^$/d' | sort | tr '\n' ' ')
    if [ "$listed" != "$want" ]; then
      echo "        view $view: device entries '${listed}', expected '${want}'"
      ok=1
    fi
    for name in "$@"; do
      [ "$(default_value "$device_root\\$name" "$view")" = "$progid" ] ||
        { echo "        view $view: $device_root\\$name does not name $progid"; ok=1; }
    done
  done
  return $ok
}
# A value of a device entry in every view: value_is NAME VALUE TYPE DATA
# (DATA as reg query prints it, e.g. 0x64 for a REG_DWORD of 100).
value_is() {
  local view ok=0 got
  for view in "${views[@]}"; do
    got=""
    if wrun reg query "$device_root\\$1" /v "$2" "/reg:$view"; then
      got=$(tr -d '\r' <"$tmp/last.log" | awk -v name="$2" '$1 == name { print $2 " " $3 }')
    fi
    [ "$got" = "$3 $4" ] || { echo "        view $view: $1 $2 is '${got}', expected '$3 $4'"; ok=1; }
  done
  return $ok
}
polled_every() { value_is "$1" PollInterval REG_DWORD "$(printf '0x%x' "$2")"; }
installed_files_are() {
  # installed_files_are yes|no: the package's files are there (or gone).
  local f missing=0
  local menu=$menu_all
  [ -e "$menu_user" ] && menu=$menu_user
  for f in "$pf_unix/KeylockSO.dll" "$pf_unix/keylock.exe" "$pf_unix/KeylockSetup.exe" "$pf_unix/README.txt" \
           "$pf_unix/LICENSE.txt" "$menu/Keylock Setup.lnk" \
           ${pf32_unix:+"$pf32_unix/KeylockSO.dll" "$pf32_unix/keylock.exe"}; do
    if [ "$1" = yes ] && [ ! -f "$f" ]; then echo "        missing: $f"; missing=1; fi
    if [ "$1" = no ] && [ -e "$f" ]; then echo "        left behind: $f"; missing=1; fi
  done
  if [ "$1" = no ]; then
    for f in "$pf_unix" ${pf32_unix:+"$pf32_unix"} "$drivers_unix/gpd.sys" "$menu_all" "$menu_user"; do
      [ -e "$f" ] && { echo "        left behind: $f"; missing=1; }
    done
  fi
  return $missing
}
same_files() {
  cmp -s "$RELEASE/KeylockSO.dll" "$pf_unix/KeylockSO.dll" && cmp -s "$RELEASE/keylock.exe" "$pf_unix/keylock.exe" &&
    { [ -z "$pf32_unix" ] || { cmp -s "$RELEASE32/KeylockSO.dll" "$pf32_unix/KeylockSO.dll" &&
                                cmp -s "$RELEASE32/keylock.exe" "$pf32_unix/keylock.exe"; }; }
}
products() {
  # The installed products of this name, one "name|version" per line.
  local view
  for view in "${views[@]}"; do
    wrun reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s "/reg:$view" || continue
    tr -d '\r' <"$tmp/last.log" | awk -v name="$product_name" '
      /^HKEY_/ { key = $0; dn = ""; next }
      /DisplayName/ && index($0, name) { dn = key }
      /DisplayVersion/ && dn == key { sub(/.*REG_SZ */, ""); print key "|" $0 }'
  done | sort -u
}

msi_install() {
  # msi_install PACKAGE PROPERTY=VALUE...: msiexec /i, its log kept in $tmp.
  # An empty value goes last: Wine's msiexec takes the word after "NAME="
  # (or NAME="") as the value, where Windows' msiexec sets it empty.
  local package=$1; shift
  wrun msiexec /i "$(winpath "$package")" /qn /l*v "$(winpath "$tmp/msiexec.log")" "$@"
}
msi_remove() { wrun msiexec /x "$(winpath "$1")" /qn /l*v "$(winpath "$tmp/msiexec.log")"; }
run_clients() {
  local label=$1
  if wrun "$CO_CLIENT" --set-key normal && wrun "$CO_CLIENT"; then
    ok "$label: co_client ($arch) against the installed module"
  else
    fail "$label: co_client ($arch) against the installed module"; show "$tmp/last.log" 40
  fi
  if [ "$width" = 64 ] && [ -n "${CO_CLIENT32:-}" ] && [ -f "$CO_CLIENT32" ]; then
    if wrun32 "$CO_CLIENT32" --set-key normal && wrun32 "$CO_CLIENT32"; then
      ok "$label: co_client (x86, WOW64) against the installed 32-bit module"
    else
      fail "$label: co_client (x86, WOW64) against the installed 32-bit module"; show "$tmp/last.log" 40
    fi
  fi
}

# --- The checks --------------------------------------------------------------------
# Prime the installer: the first package a new prefix sees makes the
# installer's own bookkeeping keys, which stay (Windows has them from the
# start). A package of nothing but one value does it.
cat >"$tmp/primer.wxs" <<'EOF'
<?xml version="1.0" encoding="utf-8"?>
<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi">
  <Product Id="*" Name="Installer primer" Language="1033" Version="1.0.0" Manufacturer="Lane"
           UpgradeCode="4C0F1E5A-2B7D-4E61-9F0A-6B1D3C2E8A90">
    <Package InstallerVersion="500" Compressed="yes" InstallScope="perMachine"/>
    <Directory Id="TARGETDIR" Name="SourceDir">
      <Component Id="Value" Guid="1D6A2C3B-7E4F-4A9B-8C0D-2E5F6A7B8C9D">
        <RegistryValue Root="HKLM" Key="SOFTWARE\KeylockLanePrimer" Name="v" Type="string" Value="1" KeyPath="yes"/>
      </Component>
    </Directory>
    <Feature Id="F" Level="1"><ComponentRef Id="Value"/></Feature>
  </Product>
</Wix>
EOF
if ! (cd "$tmp" && wixl -a "$arch" -o primer.msi primer.wxs >"$tmp/wixl.log" 2>&1); then
  fail "primer package (wixl)"; show "$tmp/wixl.log"
elif ! msi_install "$tmp/primer.msi" || ! msi_remove "$tmp/primer.msi"; then
  fail "primer package install and removal"; show "$tmp/last.log"
fi

# Reference: regsvr32 of the release modules at the paths the package uses.
reference=$tmp/reference-classes.txt
mkdir -p "$pf_unix" && cp "$RELEASE/KeylockSO.dll" "$pf_unix/"
[ -n "$pf32_unix" ] && mkdir -p "$pf32_unix" && cp "$RELEASE32/KeylockSO.dll" "$pf32_unix/"
if wrun regsvr32 /s "$pf\\KeylockSO.dll" && { [ -z "$pf32" ] || wrun32 regsvr32 /s "$pf32\\KeylockSO.dll"; } &&
   snapshot "$tmp/registered.txt"; then
  class_records "$tmp/registered.txt" >"$reference"
  check "reference: regsvr32 wrote the class in each view ($(wc -l <"$reference") records)" test -s "$reference"
else
  fail "reference: regsvr32 of the release modules"; show "$tmp/last.log"
fi
wrun regsvr32 /u /s "$pf\\KeylockSO.dll"
[ -n "$pf32" ] && wrun32 regsvr32 /u /s "$pf32\\KeylockSO.dll"
rm -rf "$pf_unix" ${pf32_unix:+"$pf32_unix"}

# The public control object, registered as on a terminal before the
# service object comes: part of the snapshot.
have_app=""
if [ -n "${CONTROL_APP:-}" ] && [ -f "$CONTROL_APP" ] && [ -n "${OPOS_CCO:-}" ] &&
   [ -f "$OPOS_CCO/$arch/OPOSKeylock.ocx" ]; then
  if wrun regsvr32 /s "$(winpath "$OPOS_CCO/$arch/OPOSKeylock.ocx")"; then have_app=yes
  else fail "the public control object: regsvr32 $OPOS_CCO/$arch/OPOSKeylock.ocx"; show "$tmp/last.log"; fi
fi
# The retail application opens the installed entry NAME, whose power
# reporting is POWER (none, standard, advanced), through the control object
# and checks its events and power states.
run_application() {
  local label=$1 name=$2 power=$3
  if [ -z "$have_app" ]; then
    echo "  skip  $label: the application opens $name (no CONTROL_APP or OPOS_CCO given)"
    return
  fi
  if wrun "$CONTROL_APP" --installed "$name" "$progid" "$service" "$power" 1.4; then
    ok "$label: a retail application opens $name through the control object and gets its events"
  else
    fail "$label: a retail application opens $name through the control object"; show "$tmp/last.log" 40
  fi
}

# The snapshot every removal must restore.
before=$tmp/before.txt
snapshot "$before" || { fail "registry snapshot before installing: $(sed -n "s/^SNAPSHOT FAILED: //p" "$before")"; exit 1; }

# The phases; each starts and ends with the registry of the snapshot.

# Install with every feature, use it, remove it.
phase_install() {
  installed=$tmp/installed.txt
  if msi_install "$MSI" ADDLOCAL=ALL; then
    ok "install: msiexec /i $(basename "$MSI") ADDLOCAL=ALL /qn"
    check "install: the files under $pf${pf32:+ and $pf32}" installed_files_are yes
    check "install: the files are the release folder's" same_files
    snapshot "$installed"
    class_records "$installed" >"$tmp/installed-classes.txt"
    check "install: the class entries are what regsvr32 writes" same_as "$reference" "$tmp/installed-classes.txt"
    check "install: device entry Keylock in view(s) ${views[*]}" devices_are Keylock
    check "install: the new entry is polled every 100 ms" polled_every Keylock 100
    check "install: the driver service $service is running" test "$(service_state)" = RUNNING
    if wrun "$pf\\keylock.exe" position; then ok "install: keylock.exe position ($(tr -d '\r' <"$tmp/last.log" | head -n1))"
    else fail "install: keylock.exe position"; show "$tmp/last.log"; fi
    if wrun "$pf\\keylock.exe" --version && tr -d '\r' <"$tmp/last.log" | grep -qw -F "$version"; then
      ok "install: keylock.exe --version names $version"
    else fail "install: keylock.exe --version names $version"; show "$tmp/last.log"; fi
    # The installed product as the tool's own diagnosis sees it: every line OK.
    if wrun "$pf\\keylock.exe" doctor; then ok "install: keylock doctor, every line OK"
    else fail "install: keylock doctor (exit $?)"; show "$tmp/last.log" 40; fi
    if [ "$width" = 64 ]; then
      if wrun32 "$pf32\\keylock.exe" doctor; then ok "install: the 32-bit keylock doctor, every line OK"
      else fail "install: the 32-bit keylock doctor (exit $?)"; show "$tmp/last.log" 40; fi
      # Without the 32-bit view's entry, 32-bit applications get 109: the
      # doctor of either width says which view lacks it.
      wrun reg delete "$device_root\\Keylock" /f /reg:32
      if wrun "$pf\\keylock.exe" doctor; then fail "install: doctor with no 32-bit device entry: every line OK"
      elif tr -d '\r' <"$tmp/last.log" | grep -q '^FAIL .*device entries (32-bit view): none names'; then
        ok "install: doctor with no 32-bit device entry names the 32-bit view"
      else fail "install: doctor with no 32-bit device entry names the 32-bit view"; show "$tmp/last.log" 40; fi
      wrun reg add "$device_root\\Keylock" /ve /d "$progid" /f /reg:32
      wrun reg add "$device_root\\Keylock" /v PollInterval /t REG_DWORD /d 100 /f /reg:32
    fi
    run_clients "install"
  else
    fail "install: msiexec /i ADDLOCAL=ALL (exit $?)"; show "$tmp/msiexec.log" 30
  fi

  # Remove it.
  if msi_remove "$MSI"; then
    ok "remove: msiexec /x /qn"
    check "remove: no file left" installed_files_are no
    check "remove: no driver service left" test "$(service_state)" = none
    snapshot "$tmp/removed.txt"
    check "remove: HKLM and HKCR (view(s) ${views[*]}) as before installing" same_as "$before" "$tmp/removed.txt"
  else
    fail "remove: msiexec /x (exit $?)"; show "$tmp/msiexec.log" 30
  fi

}

# The device entry's name, and another vendor's entry beside ours.
phase_device() {
  if msi_install "$MSI" DEVICE=; then
    check "DEVICE=\"\": no device entry in any view" devices_are
    check "DEVICE=\"\": no driver without ADDLOCAL" test "$(service_state)" = none
    snapshot "$tmp/nodevice.txt"
    class_records "$tmp/nodevice.txt" >"$tmp/nodevice-classes.txt"
    check "DEVICE=\"\": the class entries are what regsvr32 writes" same_as "$reference" "$tmp/nodevice-classes.txt"
    msi_remove "$MSI" || fail "DEVICE=\"\": msiexec /x (exit $?)"
    snapshot "$tmp/after-nodevice.txt"
    check "DEVICE=\"\": removed, the registry as before" same_as "$before" "$tmp/after-nodevice.txt"
  else
    fail "DEVICE=\"\": msiexec /i (exit $?)"; show "$tmp/msiexec.log" 30
  fi
  if msi_install "$MSI" DEVICE=LaneTill; then
    check "DEVICE=LaneTill: that entry and no other, in view(s) ${views[*]}" devices_are LaneTill
    # Installed without the driver feature: the doctor's advice is the
    # terminal's own driver, or this package's Driver feature on a test
    # machine, never a copy by hand.
    if wrun "$pf\\keylock.exe" doctor; then
      fail "DEVICE=LaneTill, no driver: keylock doctor finds every line OK"
    elif tr -d '\r' <"$tmp/last.log" | grep -q -F "to do: install the terminal's port driver" &&
         tr -d '\r' <"$tmp/last.log" | grep -q -F "msiexec /i \"$(winpath "$MSI")\" ADDLOCAL=Driver"; then
      ok "DEVICE=LaneTill, no driver: keylock doctor advises msiexec /i <this package> ADDLOCAL=Driver"
    else
      fail "DEVICE=LaneTill, no driver: keylock doctor's advice"; show "$tmp/last.log" 40
    fi
    msi_remove "$MSI" || fail "DEVICE=LaneTill: msiexec /x (exit $?)"
    snapshot "$tmp/after-named.txt"
    check "DEVICE=LaneTill: removed, the registry as before" same_as "$before" "$tmp/after-named.txt"
  else
    fail "DEVICE=LaneTill: msiexec /i (exit $?)"; show "$tmp/msiexec.log" 30
  fi
  if msi_install "$MSI" ADDLOCAL=ALL DEVICE=; then
    fail "DEVICE=\"\" ADDLOCAL=ALL: installed, but it asks for a device entry without a name"
    msi_remove "$MSI"
  else
    snapshot "$tmp/after-refused.txt"
    check "DEVICE=\"\" ADDLOCAL=ALL: refused, nothing changed" same_as "$before" "$tmp/after-refused.txt"
  fi

  # The longest name a registry key takes: the entry is made, and goes again.
  local longest
  longest=$(printf 'L%.0s' $(seq 255))
  if msi_install "$MSI" "DEVICE=$longest"; then
    check "DEVICE of 255 characters: that entry and no other, in view(s) ${views[*]}" devices_are "$longest"
    msi_remove "$MSI" || fail "DEVICE of 255 characters: msiexec /x (exit $?)"
    snapshot "$tmp/after-longest.txt"
    check "DEVICE of 255 characters: removed, the registry as before" same_as "$before" "$tmp/after-longest.txt"
  else
    fail "DEVICE of 255 characters: msiexec /i (exit $?)"; show "$tmp/msiexec.log" 30
  fi

  # Values the package cannot write are refused before anything changes
  # (label|setting|the refusal's message in the log, where the package's
  # own action refuses: Wine's msiexec logs no launch condition's message).
  # The name of 256 holds brackets, which the message keeps as they are.
  local row label setting message overlong
  overlong="[ProductName]${longest:13}X"
  for row in 'DEVICE=Front\Lock|DEVICE=Front\Lock|' \
             "DEVICE of 256 characters|DEVICE=$overlong|DEVICE=\"$overlong\" is no OPOS device name: a name has at most 255 characters (this one has 256)." \
             'POLLINTERVAL=10|POLLINTERVAL=10|' 'POLLINTERVAL=5001|POLLINTERVAL=5001|' \
             'POLLINTERVAL=fast|POLLINTERVAL=fast|'; do
    IFS='|' read -r label setting message <<<"$row"
    if msi_install "$MSI" "$setting"; then
      fail "$label: installed, but it is no valid setting"
      msi_remove "$MSI"
      continue
    fi
    snapshot "$tmp/after-refused.txt"
    check "$label: refused, nothing changed" same_as "$before" "$tmp/after-refused.txt"
    check "$label: refused, no file installed" installed_files_are no
    if [ -n "$message" ]; then
      if tr -d '\r' <"$tmp/msiexec.log" | grep -q -x -F "$message"; then
        ok "$label: the log gives the reason: ${message##*: }"
      else
        fail "$label: the log lacks the reason: ${message##*: }"; show "$tmp/msiexec.log" 30
      fi
    fi
  done
  if msi_install "$MSI" DEVICE=LaneTill POLLINTERVAL=40; then
    check "DEVICE=LaneTill POLLINTERVAL=40: the entry polled every 40 ms" polled_every LaneTill 40
    msi_remove "$MSI" || fail "POLLINTERVAL=40: msiexec /x (exit $?)"
  else
    fail "DEVICE=LaneTill POLLINTERVAL=40: msiexec /i (exit $?)"; show "$tmp/msiexec.log" 30
  fi

  # A KeylockGpd service made by hand, running a driver file of its own: the
  # package takes the service over, and its removal takes it away.
  local hand="$prefix/drive_c/gpd-by-hand"
  mkdir -p "$hand" && cp "$RELEASE/gpd.sys" "$hand/gpd.sys"
  if wrun sc create "$service" type= kernel start= demand binPath= 'C:\gpd-by-hand\gpd.sys' &&
     wrun sc start "$service"; then
    snapshot "$tmp/hand-made.txt"
    if msi_install "$MSI" ADDLOCAL=ALL; then
      ok "hand-made $service: msiexec /i ADDLOCAL=ALL installs over it"
      check "hand-made $service: the service runs the installed driver" \
        eval 'wrun reg query "HKLM\\System\\CurrentControlSet\\Services\\$service" /v ImagePath &&
              tr -d "\r" <"$tmp/last.log" | grep -qi "system32.drivers.gpd.sys"'
      check "hand-made $service: running" test "$(service_state)" = RUNNING
      msi_remove "$MSI" || fail "hand-made $service: msiexec /x (exit $?)"
      check "hand-made $service: removal takes the service" test "$(service_state)" = none
    else
      fail "hand-made $service: msiexec /i ADDLOCAL=ALL (exit $?)"; show "$tmp/msiexec.log" 30
    fi
    wrun sc stop "$service"; wrun sc delete "$service"
  else
    fail "hand-made $service: sc create and start"; show "$tmp/last.log"
  fi
  rm -rf "$hand"
  snapshot "$tmp/after-hand.txt"
  check "hand-made $service: afterwards the registry as before" same_as "$before" "$tmp/after-hand.txt"

  # Another vendor's device entry under the same keys: removal takes ours
  # and leaves that one, and the parent keys it needs, alone.
  for view in "${views[@]}"; do
    wrun reg add "$device_root\\OtherTill" /ve /d Other.Vendor.SO /f "/reg:$view"
  done
  snapshot "$tmp/foreign.txt"
  if msi_install "$MSI"; then
    check "foreign entry: ours installed beside it" test "$(default_value "$device_root\\Keylock" "${views[0]}")" = "$progid"
    msi_remove "$MSI" || fail "foreign entry: msiexec /x (exit $?)"
    snapshot "$tmp/after-foreign.txt"
    check "foreign entry: removed ours, the other vendor's entry as it was" same_as "$tmp/foreign.txt" "$tmp/after-foreign.txt"
  else
    fail "foreign entry: msiexec /i (exit $?)"; show "$tmp/msiexec.log" 30
  fi
  for view in "${views[@]}"; do
    wrun reg delete 'HKLM\SOFTWARE\OLEforRetail' /f "/reg:$view"
  done

}

# Upgrade from an earlier version that a terminal has set up its own way.
phase_upgrade() {
  if [ -z "${MSI_OLDER:-}" ] || [ ! -f "$MSI_OLDER" ]; then
    fail "upgrade: no earlier package (MSI_OLDER='${MSI_OLDER:-}')"
    return
  fi
  if ! msi_install "$MSI_OLDER" DEVICE=FrontLock POLLINTERVAL=250 ADDLOCAL=ALL; then
    fail "upgrade: msiexec /i $(basename "$MSI_OLDER") DEVICE=FrontLock POLLINTERVAL=250 ADDLOCAL=ALL"
    show "$tmp/msiexec.log" 30
    return
  fi
  local view
  for view in "${views[@]}"; do
    # Standard power reporting, which the installer does not write.
    wrun reg add "$device_root\\FrontLock" /v PowerReporting /t REG_DWORD /d 1 /f "/reg:$view"
  done
  if msi_install "$MSI"; then
    ok "upgrade: $(basename "$MSI_OLDER") DEVICE=FrontLock POLLINTERVAL=250 ADDLOCAL=ALL, then $(basename "$MSI") with no property"
    list=$(products)
    check "upgrade: one product left, version $version ($(echo "$list" | sed 's/.*|//' | tr '\n' ' '))" \
      test "$(echo "$list" | sed '/^$/d' | wc -l)" = 1 -a "${list##*|}" = "$version"
    check "upgrade: the files in place" same_files
    check "upgrade: the device entry is still FrontLock, in view(s) ${views[*]}" devices_are FrontLock
    check "upgrade: FrontLock still polled every 250 ms" polled_every FrontLock 250
    check "upgrade: the PowerReporting written by hand stays" value_is FrontLock PowerReporting REG_DWORD 0x1
    check "upgrade: the driver stays installed: service $service running" test "$(service_state)" = RUNNING
    check "upgrade: the driver file in place" test -f "$drivers_unix/gpd.sys"
    snapshot "$tmp/upgraded.txt"
    class_records "$tmp/upgraded.txt" >"$tmp/upgraded-classes.txt"
    check "upgrade: the class entries are what regsvr32 writes" same_as "$reference" "$tmp/upgraded-classes.txt"
    run_application "upgrade" FrontLock standard
  else
    fail "upgrade: msiexec /i $(basename "$MSI") over the earlier version (exit $?)"; show "$tmp/msiexec.log" 30
  fi
  for view in "${views[@]}"; do
    wrun reg delete "$device_root\\FrontLock" /v PowerReporting /f "/reg:$view"
  done
  msi_remove "$MSI" || fail "upgrade: msiexec /x (exit $?)"
  snapshot "$tmp/after-upgrade.txt"
  check "upgrade: removed, the registry as before" same_as "$before" "$tmp/after-upgrade.txt"
  check "upgrade: removed, no file left" installed_files_are no
  check "upgrade: removed, no driver service left" test "$(service_state)" = none
}

# A second build of the same version replaces the first instead of going
# beside it.
phase_rebuild() {
  if [ -z "${MSI_REBUILD:-}" ] || [ ! -f "$MSI_REBUILD" ]; then
    fail "rebuild: no second build of the package (MSI_REBUILD='${MSI_REBUILD:-}')"
    return
  fi
  if msi_install "$MSI" DEVICE=BackLock ADDLOCAL=ALL && msi_install "$MSI_REBUILD"; then
    ok "rebuild: $(basename "$MSI") DEVICE=BackLock ADDLOCAL=ALL, then another build of it with no property"
    list=$(products)
    check "rebuild: one product left ($(echo "$list" | sed '/^$/d' | wc -l) listed)" \
      test "$(echo "$list" | sed '/^$/d' | wc -l)" = 1
    check "rebuild: the device entry is still BackLock, polled every 100 ms" \
      eval 'devices_are BackLock && polled_every BackLock 100'
    check "rebuild: the driver service $service running" test "$(service_state)" = RUNNING
    check "rebuild: the files in place" same_files
  else
    fail "rebuild: msiexec /i of the package and of its rebuild"; show "$tmp/msiexec.log" 30
  fi
  msi_remove "$MSI_REBUILD" || fail "rebuild: msiexec /x (exit $?)"
  snapshot "$tmp/after-rebuild.txt"
  check "rebuild: removed, the registry as before" same_as "$before" "$tmp/after-rebuild.txt"
  check "rebuild: removed, no file left" installed_files_are no
}

# Removal while a retail application holds the service object open.
phase_inuse() {
  if [ -z "$have_app" ]; then
    echo "  skip  inuse: an application holds the device through the removal (no CONTROL_APP or OPOS_CCO given)"
    return
  fi
  if ! msi_install "$MSI" ADDLOCAL=ALL; then
    fail "inuse: msiexec /i ADDLOCAL=ALL (exit $?)"; show "$tmp/msiexec.log" 30
    return
  fi
  # Standard power reporting, so that the application is told what the
  # removal does to the device.
  wrun reg add "$device_root\\Keylock" /v PowerReporting /t REG_DWORD /d 1 /f "/reg:$width"
  local ready=$tmp/app.ready done=$tmp/app.done app status i app_name
  app_name=$(basename "$CONTROL_APP")
  KEYLOCK_WINE_PREFIX=$prefix KEYLOCK_WINE_TIMEOUT=$step_timeout "$run_wine" "$width" "$CONTROL_APP" --installed \
    --hold "$(winpath "$ready")" "$(winpath "$done")" Keylock "$progid" "$service" standard 1.4 >"$tmp/app.log" 2>&1 &
  app=$!
  for ((i = 0; i < 240; i++)); do
    [ -e "$ready" ] && break
    kill -0 "$app" 2>/dev/null || break
    sleep 0.5
  done
  if [ ! -e "$ready" ]; then
    fail "inuse: the application opened Keylock and holds it"; show "$tmp/app.log" 40
    touch "$done"; wait "$app"
    msi_remove "$MSI"
    return
  fi
  ok "inuse: $app_name holds Keylock open, enabled, online"
  # Read at open; gone again, so the removal leaves no key of the entry.
  wrun reg delete "$device_root\\Keylock" /v PowerReporting /f "/reg:$width"
  msi_remove "$MSI"
  status=$?
  # A Windows status reaches this side as its low eight bits (3010: 194).
  check "inuse: msiexec /x ends with 3010, a restart needed (got $status)" test "$status" -eq $((3010 % 256))
  if grep -q -F "KeylockSO.dll is in use by $app_name (process " "$tmp/msiexec.log"; then
    ok "inuse: the installer's log names KeylockSO.dll and $app_name"
  else
    fail "inuse: the installer's log names KeylockSO.dll and $app_name"; grep -a 'Keylock:' "$tmp/msiexec.log" | show /dev/stdin
  fi
  check "inuse: no device entry left at once" devices_are
  check "inuse: no driver service left at once" test "$(service_state)" = none
  touch "$done"
  wait "$app"
  status=$?
  if [ "$status" -eq 0 ]; then ok "inuse: $app_name saw the power state go offline once, and closed"
  else fail "inuse: what $app_name saw while the product was removed (exit $status)"; show "$tmp/app.log" 40; fi
  check "inuse: KeylockSO.dll stays while the application runs" test -f "$pf_unix/KeylockSO.dll"
  if wrun reg query 'HKLM\System\CurrentControlSet\Control\Session Manager' /v PendingFileRenameOperations &&
     tr -d '\r' <"$tmp/last.log" | grep -q -F "\\??\\$pf\\KeylockSO.dll"; then
    ok "inuse: KeylockSO.dll is removed at the next restart"
  else
    fail "inuse: KeylockSO.dll is removed at the next restart"; show "$tmp/last.log"
  fi
  # The next restart, as Wine makes it.
  wrun wineboot -r || { fail "inuse: wineboot -r"; show "$tmp/last.log"; }
  check "inuse: after the restart, no file left" installed_files_are no
  snapshot "$tmp/after-inuse.txt"
  check "inuse: after the restart, the registry as before" same_as "$before" "$tmp/after-inuse.txt"
}

for phase in "${phases[@]}"; do
  echo "--- $phase"
  "phase_$phase"
done

verdict=PASS
[ "$failures" -gt 0 ] && verdict=FAIL
echo "msi $arch: $verdict ($checks checks, $failures failed)"
[ "$failures" -eq 0 ]
