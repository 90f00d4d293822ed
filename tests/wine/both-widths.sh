#!/usr/bin/env bash
# Both widths of the module registered side by side in one 64-bit Wine
# prefix, as on 64-bit Windows: the ProgID key is shared by the two registry
# views, so unregistering one width must leave the other one creatable. Run
# twice, removing the x86 module first and then the x64 one first.
#
#   tests/wine/both-widths.sh DLL64 DLL32 [PROGID]
#
# DLL64, DLL32: KeylockSO.dll of the mingw64 and the mingw32 build. PROGID:
# the class's ProgID (default ZOROPOS.RIZEZ232.SO). The prefix is a
# temporary one of its own, removed at the end; every Windows program runs
# through cmake/wine-run.sh. Exit 0 when every check passed, 1 when one
# failed, 77 when something it needs is missing (the reason is printed).
set -uo pipefail

if [ $# -lt 2 ] || [ $# -gt 3 ]; then
  echo "usage: $0 DLL64 DLL32 [PROGID]" >&2
  exit 2
fi
dll64=$1 dll32=$2
for f in "$dll64" "$dll32"; do
  [ -f "$f" ] || { echo "SKIP: not built: $f (both MinGW builds are needed: cmake --build --preset mingw64 and mingw32)"; exit 77; }
done
wine_run=$(cd "$(dirname "$0")/../../cmake" && pwd)/wine-run.sh
[ -x /usr/lib/wine/wine64 ] || { echo "SKIP: no 64-bit Wine loader (/usr/lib/wine/wine64)"; exit 77; }
[ -x /usr/lib/wine/wine ] || { echo "SKIP: no 32-bit Wine (wine32:i386) for the x86 module"; exit 77; }

progid=${3:-ZOROPOS.RIZEZ232.SO}
tmp=$(mktemp -d "${TMPDIR:-/tmp}/keylock-widths.XXXXXX")
export KEYLOCK_WINE_PREFIX=$tmp/prefix KEYLOCK_WINE_TIMEOUT=120 WINEDEBUG=-all
cleanup() {
  WINEPREFIX=$KEYLOCK_WINE_PREFIX timeout 30 wineserver -k >/dev/null 2>&1 || true
  rm -rf "$tmp"
}
trap cleanup EXIT

failures=0
ok() { echo "ok   $*"; }
bad() { echo "FAIL $*"; failures=$((failures + 1)); }
# Every program in the 64-bit prefix (the x86 ones from syswow64), its
# output in a file.
wrun() { "$wine_run" 64 "$@" >"$tmp/out.txt" 2>&1; }
out() { cat "$tmp/out.txt"; }

# The first program makes the prefix; its server stays up between programs.
wrun wineboot || { echo "FAIL the prefix cannot be made"; out; exit 1; }
WINEPREFIX=$KEYLOCK_WINE_PREFIX wineserver -p >/dev/null 2>&1
system32='C:\windows\system32' syswow64='C:\windows\syswow64'
[ -f "$KEYLOCK_WINE_PREFIX/drive_c/windows/syswow64/regsvr32.exe" ] ||
  { echo "SKIP: the prefix has no 32-bit side (syswow64)"; exit 77; }

# The modules in a folder of the prefix, as an installer leaves them.
mkdir -p "$KEYLOCK_WINE_PREFIX/drive_c/Keylock/x64" "$KEYLOCK_WINE_PREFIX/drive_c/Keylock/x86"
cp "$dll64" "$KEYLOCK_WINE_PREFIX/drive_c/Keylock/x64/KeylockSO.dll"
cp "$dll32" "$KEYLOCK_WINE_PREFIX/drive_c/Keylock/x86/KeylockSO.dll"
declare -A module=([x64]='C:\Keylock\x64\KeylockSO.dll' [x86]='C:\Keylock\x86\KeylockSO.dll')
declare -A bindir=([x64]=$system32 [x86]=$syswow64)

# A client of each width creates the object by its ProgID, as a control
# object does.
printf '%s\r\n' \
  'try {' \
  "  var so = new ActiveXObject(\"$progid\");" \
  '  WScript.Echo("created State=" + so.GetPropertyNumber(5));' \
  '} catch (e) {' \
  '  WScript.Echo("refused 0x" + (e.number >>> 0).toString(16));' \
  '  WScript.Quit(1);' \
  '}' >"$KEYLOCK_WINE_PREFIX/drive_c/create.js"
creates() { wrun "${bindir[$1]}\\cscript.exe" //nologo 'C:\create.js' && out | grep -q '^created'; }
# The class's in-process server in one view: 64 or 32.
server_of() { wrun reg query "HKCR\\CLSID\\$clsid\\InprocServer32" /ve /reg:"$1" && out | grep -o '[A-Z]:\\.*'; }
progid_kept() { wrun reg query "HKCR\\$progid\\CLSID" /ve && out | grep -qi "$clsid"; }
export_classes() {
  rm -f "$KEYLOCK_WINE_PREFIX/drive_c/classes.reg"
  wrun regedit /E 'C:\classes.reg' HKEY_CLASSES_ROOT || return 1
  iconv -f UTF-16 -t UTF-8 "$KEYLOCK_WINE_PREFIX/drive_c/classes.reg" | tr -d '\r' | tail -n +2 >"$1"
}

# cscript registers its type library the first time it runs: let it, so the
# registry comparison sees only the module's entries.
for w in x64 x86; do creates "$w"; done
export_classes "$tmp/before.txt" || { echo "FAIL regedit /E"; exit 1; }

for first in x86 x64; do
  [ "$first" = x86 ] && second=x64 || second=x86
  echo "--- both widths registered, $first removed first"
  for w in x64 x86; do
    wrun "${bindir[$w]}\\regsvr32.exe" /s "${module[$w]}" || bad "regsvr32 $w: exit $?"
  done
  wrun reg query "HKCR\\$progid\\CLSID" /ve
  clsid=$(out | grep -o '{[0-9A-Fa-f-]*}' | head -n1)
  [ -n "$clsid" ] || { bad "no HKCR\\$progid\\CLSID after registering both"; continue; }
  for w in x64 x86; do
    view=${w#x}; [ "$view" = 86 ] && view=32
    if [ "$(server_of "$view")" = "${module[$w]}" ]; then ok "$w registered in the $view-bit view"; else bad "$w not in the $view-bit view"; fi
    if creates "$w"; then ok "$w client creates $progid"; else bad "$w client cannot create $progid: $(out)"; fi
  done

  wrun "${bindir[$first]}\\regsvr32.exe" /u /s "${module[$first]}" || bad "regsvr32 /u $first: exit $?"
  if progid_kept; then ok "$progid kept for $second"; else bad "$progid removed while $second is registered"; fi
  if creates "$second"; then ok "$second client still creates $progid"; else bad "$second client cannot create $progid after removing $first: $(out)"; fi
  if creates "$first"; then bad "$first client still creates $progid after its module was removed"; else ok "$first client refused after removing $first"; fi

  wrun "${bindir[$second]}\\regsvr32.exe" /u /s "${module[$second]}" || bad "regsvr32 /u $second: exit $?"
  if progid_kept; then bad "$progid left after removing both"; else ok "$progid removed with the last width"; fi
  if export_classes "$tmp/after.txt" && diff -u "$tmp/before.txt" "$tmp/after.txt" >"$tmp/diff.txt"; then
    ok "HKEY_CLASSES_ROOT as before registration"
  else
    bad "HKEY_CLASSES_ROOT differs from before registration"
    head -n 40 "$tmp/diff.txt"
  fi
done

if [ "$failures" -eq 0 ]; then echo "PASS both widths"; exit 0; fi
echo "FAIL both widths: $failures checks failed"
exit 1
