#!/usr/bin/env bash
# Writes per trace line and the cost of a traced call, on both C runtimes:
# the native build's trace_lines under strace (glibc), and the MinGW builds'
# under Wine (msvcrt), one temporary prefix per width. A measurement, not
# part of the test command.
#
#   scripts/trace-writes.sh       native, then Wine x64 and x86 where built
#
# For each runtime and buffering mode (unbuffered: ZOR_OPOS_FLUSH unset;
# buffered: ZOR_OPOS_FLUSH=off) it prints the lines the log got, the write
# system calls on the log's descriptor (write, writev, pwrite64, pwritev, as
# strace -f -y sees them in the whole process tree), the writes per line, all
# write calls of the process tree (under Wine mostly its requests to the
# wineserver), and the mean wall time of one traced call (two lines) from a
# second run without strace. Fails when an unbuffered line is not exactly one
# write.
#
# Settings (environment):
#   TRACE_WRITES_CALLS        traced calls under strace     500 (1,001 lines)
#   TRACE_WRITES_TIMED_CALLS  traced calls of the timed run 20000
#   TRACE_WRITES_NATIVE       the native build folder       build/native
#   TRACE_WRITES_BUILD64      the 64-bit MinGW build folder build/mingw64
#   TRACE_WRITES_BUILD32      the 32-bit MinGW build folder build/mingw32
set -uo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/packages.sh
. scripts/lib/wine.sh

calls=${TRACE_WRITES_CALLS:-500}
timed_calls=${TRACE_WRITES_TIMED_CALLS:-20000}
native=${TRACE_WRITES_NATIVE:-build/native}
build64=${TRACE_WRITES_BUILD64:-build/mingw64}
build32=${TRACE_WRITES_BUILD32:-build/mingw32}

need_packages strace || { echo "trace-writes: strace cannot be installed" >&2; exit 1; }

scratch_dir trace-writes

status=0
printf '| runtime | mode | lines | writes on the log | writes per line | all writes of the processes | us per traced call |\n'
printf '|---|---|---|---|---|---|---|\n'

# measure RUNTIME MODE LOGPATH LOGARG -- COMMAND...: one strace run that
# counts, one plain run that times. LOGARG is the path as the program gets it.
measure() {
  local runtime=$1 mode=$2 log=$3 logarg=$4
  shift 5
  local flush=()
  [ "$mode" = buffered ] && flush=(ZOR_OPOS_FLUSH=off)
  rm -f "$log"
  wine_start "$tmp/out.txt" "$tmp/out.err" env -u ZOR_OPOS_FLUSH -u ZOR_OPOS_TRACE_ALL ZOR_OPOS_TRACE=on \
    "ZOR_OPOS_LOG_FILE=$logarg" "${flush[@]}" \
    timeout 600 strace -f -y -qq -e trace=write,writev,pwrite64,pwritev -o "$tmp/strace.txt" "$@" "$calls"
  local rc=$?
  cat "$tmp/out.err" >>"$tmp/out.txt"
  if [ "$rc" != 0 ] || [ ! -f "$log" ]; then
    echo "trace-writes: $runtime $mode: the program failed (exit $rc):" >&2
    sed 's/^/    /' "$tmp/out.txt" >&2
    status=1
    return
  fi
  local lines on_log all
  lines=$(wc -l <"$log")
  on_log=$(grep -cF "<$log>" "$tmp/strace.txt")
  all=$(grep -cE '^[0-9]+ +(write|writev|pwrite64|pwritev)\(' "$tmp/strace.txt")
  rm -f "$log"
  wine_start "$tmp/out.txt" "$tmp/out.err" env -u ZOR_OPOS_FLUSH -u ZOR_OPOS_TRACE_ALL ZOR_OPOS_TRACE=on \
    "ZOR_OPOS_LOG_FILE=$logarg" "${flush[@]}" timeout 600 "$@" "$timed_calls"
  local us
  us=$(tr -d '\r' <"$tmp/out.txt" | sed -n 's/.*us_per_call \([0-9.]*\).*/\1/p')
  local per_line
  per_line=$(awk -v w="$on_log" -v l="$lines" 'BEGIN { printf "%.3f", l ? w / l : 0 }')
  printf '| %s | %s | %d | %d | %s | %d | %s |\n' "$runtime" "$mode" "$lines" "$on_log" "$per_line" "$all" "${us:-?}"
  if [ "$mode" = unbuffered ] && [ "$on_log" != "$lines" ]; then
    echo "trace-writes: $runtime: $on_log writes for $lines unbuffered lines, not one each" >&2
    status=1
  fi
}

# --- glibc -------------------------------------------------------------------
if [ -x "$native/bin/trace_lines" ]; then
  for mode in unbuffered buffered; do
    measure "native (glibc)" "$mode" "$tmp/native.log" "$tmp/native.log" -- "$native/bin/trace_lines"
  done
else
  echo "trace-writes: not built: $native/bin/trace_lines (cmake --build --preset default)" >&2
fi

# --- msvcrt under Wine ---------------------------------------------------------
wine_width() {
  local width=$1 build=$2 loader
  [ -f "$build/bin/trace_lines.exe" ] || {
    echo "trace-writes: not built: $build/bin/trace_lines.exe (cmake --build --preset mingw$width)" >&2
    return 0
  }
  wine_loader "$width" || { echo "trace-writes: no Wine loader $loader" >&2; return 0; }
  # The server and the prefix's services start before any traced run, so
  # strace follows only the measured program.
  wine_prefix "$width"
  local exe=$tmp/trace_lines$width.exe log=$tmp/wine$width.log
  cp "$build/bin/trace_lines.exe" "$exe"
  for mode in unbuffered buffered; do
    measure "Wine x$width (msvcrt)" "$mode" "$log" "Z:${log//\//\\}" -- "$loader" "$exe"
  done
}
wine_width 64 "$build64"
wine_width 32 "$build32"
exit "$status"
