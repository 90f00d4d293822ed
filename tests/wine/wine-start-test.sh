#!/usr/bin/env bash
# wine_start (scripts/lib/wine-start.sh) against a stand-in for the Wine
# loader that answers each start from a list: Wine's words for a failed
# start are tried again, and nothing else is. Needs no Wine.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../scripts/lib/wine-start.sh"
tmp=$(mktemp -d "${TMPDIR:-/tmp}/wine-start-test.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

# The stand-in loader: its Nth start gives the Nth answer of $tmp/answers
# (the last one again once they run out), counted in $tmp/calls:
#   teb        the loader could not lay out the process (status 1)
#   start      start.exe could not start the program, which could not lay
#              out its process (start.exe's words on standard output, the
#              program's on standard error; status 1)
#   startonly  the same, without the program's words
#   notfound   start.exe found no such program (status 1)
#   ran:N      the program ran, wrote a line on each stream, status N
#   silent:N   the program ran, wrote nothing, status N
#   child:N    the program ran, wrote a line; a child of its own failed to
#              start (Wine's line on the shared standard error); status N
loader=$tmp/bin/wine64
mkdir -p "$tmp/bin"
cat >"$loader" <<'LOADER'
#!/usr/bin/env bash
teb='err:virtual:virtual_alloc_first_teb wine: failed to map the shared user data: c0000018'
app='Application could not be started, or no application associated with the specified file.'
n=$(($(cat "$STANDIN_DIR/calls") + 1))
echo "$n" >"$STANDIN_DIR/calls"
a=$(sed -n "${n}p" "$STANDIN_DIR/answers")
[ -n "$a" ] || a=$(tail -n 1 "$STANDIN_DIR/answers")
case $a in
  teb) echo "$teb" >&2; exit 1 ;;
  start) printf '%s\nShellExecuteEx failed: Internal error.\r\n\r\n' "$app"; echo "$teb" >&2; exit 1 ;;
  startonly) printf '%s\nShellExecuteEx failed: Internal error.\r\n\r\n' "$app"; exit 1 ;;
  notfound) printf '%s\nShellExecuteEx failed: File not found.\r\n\r\n' "$app"; exit 1 ;;
  ran:*) echo "$1 ran with WINEDEBUG=$WINEDEBUG"; echo "reg: Unable to find the specified registry key" >&2; exit "${a#ran:}" ;;
  silent:*) exit "${a#silent:}" ;;
  child:*) echo "[ RUN      ] Case"; echo "$teb" >&2; exit "${a#child:}" ;;
esac
LOADER
chmod +x "$loader"
export STANDIN_DIR=$tmp
# wine_start's pause before each new start, counted in $tmp/pauses rather
# than waited out: the stand-in loader needs no moment to recover.
sleep() { echo "$*" >>"$tmp/pauses"; }
teb='err:virtual:virtual_alloc_first_teb wine: failed to map the shared user data: c0000018'

# start "ANSWER...": one wine_start of `reg` through the stand-in, as the
# scripts call Wine (behind timeout); what wine_start said in $tmp/said.
start() {
  printf '%s\n' $1 >"$tmp/answers"
  echo 0 >"$tmp/calls"
  : >"$tmp/pauses"
  WINEDEBUG=-all wine_start "$tmp/out" "$tmp/err" timeout 10 "$loader" reg 2>"$tmp/said"
}

failures=0
# case_ NAME "ANSWER..." STATUS STARTS NOTES: wine_start gives STATUS after
# STARTS starts, having said NOTES times that it starts the program again,
# and paused before each of those starts.
case_() {
  local status starts notes pauses
  start "$2"
  status=$?
  starts=$(cat "$tmp/calls")
  notes=$(grep -c 'starting it again$' "$tmp/said")
  pauses=$(grep -c . "$tmp/pauses")
  if [ "$status" = "$3" ] && [ "$starts" = "$4" ] && [ "$notes" = "$5" ] && [ "$pauses" = "$5" ]; then
    echo "ok   $1"
  else
    echo "FAIL $1: status $status (want $3), $starts starts (want $4), $notes notes (want $5), $pauses pauses (want $5)"
    sed 's/^/       /' "$tmp/said"
    failures=$((failures + 1))
  fi
}

case_ "a failed start is made again"                  "teb teb ran:0"   0 3 2
case_ "start.exe's failed start is made again"        "start ran:0"     0 2 1
case_ "start.exe's words alone are enough"            "startonly ran:0" 0 2 1
case_ "the program's own status 1 after a retry"      "start ran:1"     1 2 1
case_ "status 1 without any output is the program's"  "silent:1"        1 1 0
case_ "a missing program is not started again"        "notfound"        1 1 0
case_ "a child's failed start is the program's"       "child:1"         1 1 0
case_ "other statuses count as they are"              "ran:3"           3 1 0
case_ "a start that never succeeds ends after 4"      "teb"             125 4 3

# The last try names the program and Wine's words.
start teb
if grep -q "did not start reg in 4 tries: $teb\$" "$tmp/said"; then echo "ok   the last failure is named"
else echo "FAIL the last failure is named:"; cat "$tmp/said"; failures=$((failures + 1)); fi

# The err messages of the loader's virtual channel are on, whatever else
# WINEDEBUG says, and the program's output is its own.
start ran:0
if [ "$(cat "$tmp/out")" = "reg ran with WINEDEBUG=-all,err+virtual" ] &&
   [ "$(cat "$tmp/err")" = "reg: Unable to find the specified registry key" ]; then echo "ok   WINEDEBUG and the output"
else echo "FAIL WINEDEBUG and the output: $(cat "$tmp/out" "$tmp/err")"; failures=$((failures + 1)); fi

if [ "$failures" -eq 0 ]; then echo "PASS wine_start"; exit 0; fi
echo "FAIL wine_start: $failures cases"
exit 1
