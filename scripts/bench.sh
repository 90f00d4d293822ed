#!/usr/bin/env bash
# The benchmarks, natively and under Wine, written up in docs/PERFORMANCE.md
# with the plot docs/turn_latency.png. Not part of scripts/test.sh: it takes
# about ten minutes and its figures depend on the machine's load.
#
#   scripts/bench.sh
#
# This script builds and runs; it keeps what each program prints in a
# results folder, with the load average before and after each step, and
# `bench_figures page` makes the page and the plot's data from that folder
# (bench/page.cpp says what it reads). It builds a native Release build in
# build/bench (no tests) and bench_figures.exe and gpd.sys in the mingw64
# and mingw32 builds; under Wine it runs in one temporary prefix per width
# with the port driver stand-in started (platform/gpd/install-under-wine.sh).
#
# Settings (environment):
#   BENCH_TURNS          key turns natively                    100
#   BENCH_WINE_TURNS     key turns under Wine, per width        100
#   BENCH_IDLE_SECONDS   length of each idle phase              4
#   BENCH_IDLE_ROUNDS    rounds of the idle phases              3
#   BENCH_WINE_WIDTHS    Wine widths to measure                 "64 32"
#   BENCH_JOBS           build jobs                             6
#   BENCH_DOCS           where the page and the plot go         docs
#   BENCH_KEEP           a folder to keep the results in        (none)
# Exit status: 0 when every figure was measured (whether or not it met its
# goal), 1 when a measurement failed.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
. scripts/lib/packages.sh
. scripts/lib/wine.sh

turns=${BENCH_TURNS:-100}
wine_turns=${BENCH_WINE_TURNS:-100}
idle_s=${BENCH_IDLE_SECONDS:-4}
idle_rounds=${BENCH_IDLE_ROUNDS:-3}
widths=${BENCH_WINE_WIDTHS:-64 32}
jobs=${BENCH_JOBS:-6}
docs=${BENCH_DOCS:-docs}
periods="500 100 50"
readings_native=2000
readings_wine=300
step_timeout=300

scratch_dir bench
results=$tmp/results
mkdir -p "$results"
: >"$results/load"

log() { printf 'bench: %s\n' "$*" >&2; }
status=0
failed() { log "FAILED: $*"; echo "$*" >>"$results/failed"; status=1; }
meta() { echo "$*" >>"$results/meta"; }
# Runs a step (a command) with the load average noted before and after.
# Usage: step NAME COMMAND...
step() {
  local name=$1 rc
  shift
  echo "$name before $(cut -d' ' -f1 /proc/loadavg)" >>"$results/load"
  "$@"
  rc=$?
  echo "$name after $(cut -d' ' -f1 /proc/loadavg)" >>"$results/load"
  return $rc
}
# Runs a command (bounded) with its output in FILE; says so when it fails.
# A Windows program (COMMAND the Wine loader, or the loader behind env or
# strace) is started again when Wine failed to start it.
# Usage: keep FILE WHAT COMMAND...
keep() {
  local file=$1 what=$2
  shift 2
  wine_start "$file" "$tmp/err" timeout --kill-after=10 "$step_timeout" "$@" && return 0
  tail -n 20 "$tmp/err" >&2
  failed "$what"
}

need_packages "${BUILD_PACKAGES[@]}" g++-mingw-w64-x86-64 g++-mingw-w64-i686 strace gnuplot-nox >&2 ||
  { log "cannot install the build packages"; exit 1; }
have_wine=1
need_packages wine wine64 wine32:i386 >&2 || have_wine=0

# ---- builds ---------------------------------------------------------------------
log "building (native Release in build/bench; bench_figures and gpd.sys for mingw64 and mingw32)"
cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DKEYLOCK_BUILD_TESTS=OFF >"$tmp/build.log" 2>&1 &&
  cmake --build build/bench -j "$jobs" >>"$tmp/build.log" 2>&1 ||
  { tail -n 30 "$tmp/build.log" >&2; log "the native build failed"; exit 1; }
native=$root/build/bench/bin
figures=$native/bench_figures
built_widths=""
for w in $widths; do
  if cmake --preset "mingw$w" >"$tmp/build$w.log" 2>&1 &&
    cmake --build "build/mingw$w" -j "$jobs" --target bench_figures gpd_sys >>"$tmp/build$w.log" 2>&1; then
    built_widths+="$w "
  else
    tail -n 30 "$tmp/build$w.log" >&2
    failed "the mingw$w build"
  fi
done

meta "date $(date -u '+%Y-%m-%d %H:%M UTC')"
meta "cores $(nproc)"
meta "wine $(wine --version 2>/dev/null || echo 'no Wine')"
meta "commit $(git rev-parse --short HEAD 2>/dev/null || echo '?')"
meta "periods $periods"
meta "idle_seconds $idle_s"
meta "idle_rounds $idle_rounds"
meta "readings_native $readings_native"
meta "readings_wine $readings_wine"

# Processor time of a process so far, in nanoseconds: the sum over its
# threads of the scheduler's run time (exact to the nanosecond, unlike the
# tick-counted utime); "-" for no process.
cpu_ns() {
  local sum=0 t v
  [ "$1" = - ] && { echo -; return; }
  for t in /proc/"$1"/task/*/schedstat; do
    read -r v _ <"$t" 2>/dev/null && sum=$((sum + v))
  done
  echo "$sum"
}

# Runs an idle program (COMMAND) and, at each of its begin and end lines,
# notes the time and the processor time of the program, the driver host and
# the wineserver (HOST and SERVER are pids or "-") into OUT after the line.
# Usage: idle_run OUT HOST SERVER COMMAND...
idle_run() {
  local out=$1 host=$2 server=$3 fifo=$tmp/idle.fifo line pid end rc
  shift 3
  rm -f "$fifo"
  mkfifo "$fifo"
  "$@" >"$fifo" 2>"$tmp/idle.err" </dev/null &
  pid=$!
  exec 7<"$fifo"
  end=$((SECONDS + step_timeout))
  while [ $SECONDS -lt $end ]; do
    if IFS= read -r -t 5 line <&7; then
      line=${line%$'\r'}
      echo "$line" >>"$out"
      case $line in
        begin\ * | end\ *)
          read -r what kind round _ <<<"$line"
          echo "sample $what $kind $round $(date +%s%N) $(cpu_ns "$pid") $(cpu_ns "$host") $(cpu_ns "$server")" >>"$out" ;;
        done) break ;;
      esac
    else
      rc=$?
      [ $rc -le 128 ] && break          # the program closed its output
      kill -0 "$pid" 2>/dev/null || break
    fi
  done
  exec 7<&-
  kill -0 "$pid" 2>/dev/null && { sleep 2; kill -9 "$pid" 2>/dev/null; }
  wait "$pid"
  rc=$?
  [ $rc = 0 ] || cat "$tmp/idle.err" >&2
  return $rc
}

# ---- native ---------------------------------------------------------------------
export WINSTANDIN_REGISTRY=$tmp/registry WINSTANDIN_KEYLOCK=$tmp/keylock
unset ZOR_OPOS_TRACE ZOR_OPOS_TRACE_ALL ZOR_OPOS_FLUSH ZOR_OPOS_LOG_FILE
out=$results/native
mkdir -p "$out"

log "native: turn -> SOStatusUpdate ($turns turns, PollInterval $periods at once)"
step native.turn keep "$out/turn.txt" "native turn" "$figures" turn "$turns" $periods
log "native: reading"
step native.reading keep "$out/reading.txt" "native reading" "$figures" reading 5000
native_syscalls() {
  local way n
  for way in kept oneshot; do
    for n in 0 "$readings_native"; do
      keep /dev/null "native readings $n $way under strace" \
        strace -f -qq -c -o "$out/syscalls-$way-$n.program" "$figures" readings "$n" "$way"
    done
  done
}
step native.syscalls native_syscalls
log "native: Close"
step native.close keep "$out/close.txt" "native close" "$figures" close 40

log "native: trace"
native_trace() {
  local mode=$1 flush=()
  [ "$mode" = buffered ] && flush=(ZOR_OPOS_FLUSH=off)
  rm -f "$tmp/trace.log"
  keep "$out/trace-$mode.txt" "native trace $mode" env "${flush[@]}" ZOR_OPOS_LOG_FILE="$tmp/trace.log" "$figures" trace 3000
  rm -f "$tmp/trace.log"
  keep /dev/null "native tracelines $mode under strace" env "${flush[@]}" ZOR_OPOS_TRACE=on \
    ZOR_OPOS_LOG_FILE="$tmp/trace.log" strace -f -y -qq -e trace=write,writev,pwrite64,pwritev \
    -o "$out/writes-$mode.strace" "$figures" tracelines 500
  cp "$tmp/trace.log" "$out/writes-$mode.log" 2>/dev/null
}
for mode in unbuffered buffered; do step "native.trace.$mode" native_trace "$mode"; done

log "native: delivery, hand-offs, dispatch (Google Benchmark)"
# One program run per benchmark where the counters differ: the CSV reporter
# wants the same counters in every row.
native_gb() {
  keep "$out/delivery-poller.csv" "delivery_bench poller" \
    "$native/delivery_bench" --benchmark_filter='^BM_DeliveryFromPoller/' --benchmark_format=csv
  keep "$out/delivery-sustained.csv" "delivery_bench sustained" \
    "$native/delivery_bench" --benchmark_filter='^BM_DeliverySustained/' --benchmark_format=csv
}
step native.delivery native_gb
step native.handoff keep "$out/handoff.csv" handoff_bench "$native/handoff_bench" --benchmark_format=csv
step native.dispatch keep "$out/dispatch.csv" dispatch_bench "$native/dispatch_bench" --benchmark_format=csv
[ -x "$native/registry_bench" ] && keep "$out/registry.txt" registry_bench "$native/registry_bench"

log "native: idle, $idle_rounds rounds of enabled / disabled / bare client, ${idle_s} s each, per poll period"
for p in $periods; do
  step "native.idle.$p" idle_run "$out/idle-$p.txt" - - "$figures" idle "$p" "$idle_s" "$idle_rounds" ||
    failed "native idle $p"
done

# ---- Wine -----------------------------------------------------------------------
# The Linux processes of the prefix: its wineserver, and the device host that
# has gpd.sys mapped.
prefix_pids() {
  local name=$1 p
  for p in $(pgrep -x wineserver; pgrep -x wineserver64; pgrep -x wineserver32; pgrep -f winedevice.exe); do
    { tr '\0' '\n' <"/proc/$p/environ"; } 2>/dev/null | grep -qx "WINEPREFIX=$WINEPREFIX" || continue
    case $name in
      server) [[ $(cat "/proc/$p/comm" 2>/dev/null) == wineserver* ]] && echo "$p" ;;
      host) grep -q 'gpd\.sys' "/proc/$p/maps" 2>/dev/null && echo "$p" ;;
    esac
  done | head -n 1
}

# strace -c attached to the wineserver and the device host while COMMAND
# runs under strace -c itself: OUT.program, OUT.host, OUT.server.
# Usage: count_three OUT COMMAND...
count_three() {
  local out=$1 server host sp hp i rc
  shift
  server=$(prefix_pids server) host=$(prefix_pids host)
  strace -qq -f -c -o "$out.server" -p "$server" 2>/dev/null &
  sp=$!
  strace -qq -f -c -o "$out.host" -p "$host" 2>/dev/null &
  hp=$!
  # Attached once both show a tracer.
  for i in $(seq 1 50); do
    grep -q '^TracerPid:[[:space:]]*[1-9]' "/proc/$server/status" 2>/dev/null &&
      grep -q '^TracerPid:[[:space:]]*[1-9]' "/proc/$host/status" 2>/dev/null && break
    sleep 0.1
  done
  wine_start "$tmp/count.out" "$tmp/count.err" timeout --kill-after=10 "$step_timeout" strace -qq -f -c \
    -o "$out.program" "$@"
  rc=$?
  sleep 0.5  # the server and the host finish the last requests
  kill -INT "$sp" "$hp" 2>/dev/null
  wait "$sp" "$hp" 2>/dev/null
  return $rc
}

wine_width() {
  local w=$1 arch t=wine$1
  case $w in 64) arch=x64 ;; 32) arch=x86 ;; esac
  wine_loader "$w" || { failed "no Wine loader $loader"; return; }
  log "wine $arch: prefix with the driver stand-in"
  wine_prefix "$w"
  # Hidden windows need the null graphics driver, which a restarted server
  # reads; install-under-wine.sh restarts it.
  wine_start "$tmp/reg.out" "$tmp/reg.err" timeout 60 "$loader" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f
  if ! platform/gpd/install-under-wine.sh "$WINEPREFIX" "$w" "build/mingw$w/bin/gpd.sys" >"$tmp/install.log" 2>&1; then
    cat "$tmp/install.log" >&2; failed "wine $arch: the driver did not start"; return
  fi
  local exe=$WINEPREFIX/drive_c/bench_figures.exe out=$results/$t
  mkdir -p "$out"
  cp "build/mingw$w/bin/bench_figures.exe" "$exe"

  log "wine $arch: turn -> SOStatusUpdate ($wine_turns turns)"
  step "$t.turn" keep "$out/turn.txt" "wine $arch turn" "$loader" "$exe" turn "$wine_turns" $periods
  log "wine $arch: reading"
  step "$t.reading" keep "$out/reading.txt" "wine $arch reading" "$loader" "$exe" reading 1000
  wine_syscalls() {
    local way n
    for way in kept oneshot; do
      for n in 0 "$readings_wine"; do
        # Driver opens and requests, as Wine's kernel32 sees them (its file channel).
        WINEDEBUG=+file wine_start "$tmp/file.out" "$out/file-$way-$n.txt" timeout "$step_timeout" \
          "$loader" "$exe" readings "$n" "$way" || failed "wine $arch readings $n $way (+file)"
        # System calls in each of the three processes.
        count_three "$out/syscalls-$way-$n" "$loader" "$exe" readings "$n" "$way" ||
          failed "wine $arch readings $n $way under strace"
      done
    done
  }
  step "$t.syscalls" wine_syscalls
  log "wine $arch: Close"
  step "$t.close" keep "$out/close.txt" "wine $arch close" "$loader" "$exe" close 30

  log "wine $arch: trace"
  wine_trace() {
    local mode=$1 flush=() tlog=$WINEPREFIX/drive_c/trace.log
    [ "$mode" = buffered ] && flush=(ZOR_OPOS_FLUSH=off)
    rm -f "$tlog"
    keep "$out/trace-$mode.txt" "wine $arch trace $mode" env "${flush[@]}" 'ZOR_OPOS_LOG_FILE=C:\trace.log' \
      "$loader" "$exe" trace 1000
    rm -f "$tlog"
    keep "$tmp/tracelines.out" "wine $arch tracelines $mode under strace" env "${flush[@]}" ZOR_OPOS_TRACE=on \
      'ZOR_OPOS_LOG_FILE=C:\trace.log' strace -f -y -qq -e trace=write,writev,pwrite64,pwritev \
      -o "$out/writes-$mode.strace" "$loader" "$exe" tracelines 500
    cp "$tlog" "$out/writes-$mode.log" 2>/dev/null
  }
  for mode in unbuffered buffered; do step "$t.trace.$mode" wine_trace "$mode"; done

  log "wine $arch: idle, $idle_rounds rounds of enabled / disabled / bare client, ${idle_s} s each, per poll period"
  local p try why
  for p in $periods; do
    # Started again (once) only when Wine failed to start it, by the same
    # rule as every other start (scripts/lib/wine-start.sh).
    for try in 1 2; do
      rm -f "$out/idle-$p.txt"
      step "$t.idle.$p" idle_run "$out/idle-$p.txt" "$(prefix_pids host)" "$(prefix_pids server)" \
        env "WINEDEBUG=${WINEDEBUG:+$WINEDEBUG,}err+virtual" "$loader" "$exe" idle "$p" "$idle_s" "$idle_rounds" &&
        break
      if [ "$try" = 1 ] && why=$(wine_start_failure "$out/idle-$p.txt" "$tmp/idle.err"); then
        log "wine $arch idle $p: Wine did not start it ($why); starting it again"
        continue
      fi
      failed "wine $arch idle $p"
      break
    done
  done
  WINEPREFIX=$WINEPREFIX timeout 30 wineserver -k >/dev/null 2>&1 || true
}

if [ "$have_wine" = 1 ]; then
  for w in $built_widths; do wine_width "$w"; done
else
  failed "Wine cannot be installed here: no Wine figures"
fi

# ---- the page and the plot --------------------------------------------------------
if "$figures" page "$results" "$docs"; then
  gnuplot "$results/plot/turn_latency.gp" || failed "gnuplot"
  log "wrote $docs/PERFORMANCE.md and $docs/turn_latency.png"
else
  failed "the page"
fi
if [ -n "${BENCH_KEEP:-}" ]; then
  mkdir -p "$BENCH_KEEP" && cp -r "$results/." "$BENCH_KEEP/" && log "results kept in $BENCH_KEEP"
fi
[ "$status" = 0 ] || log "some measurements failed (above)"
exit "$status"
