#!/usr/bin/env bash
# The benchmarks, natively and under Wine, written up in docs/PERFORMANCE.md
# with the plot docs/turn_latency.png. Not part of scripts/test.sh: it takes
# about ten minutes and its figures depend on the machine's load.
#
#   scripts/bench.sh
#
# Every figure is measured beside a baseline in the same run, sampled in
# turn with it (or at the same time, for processor time), so that a change
# of the machine's speed during the run moves both; the table gives both and
# their ratio. It builds what it needs: a native Release build in build/bench
# (no tests) and bench_figures.exe and gpd.sys in the mingw64 and mingw32
# builds; under Wine it runs in one temporary prefix per width with the port
# driver stand-in started (platform/gpd/install-under-wine.sh).
#
# Settings (environment):
#   BENCH_TURNS          key turns natively                    100
#   BENCH_WINE_TURNS     key turns under Wine, per width        100
#   BENCH_IDLE_SECONDS   length of each idle sample             10
#   BENCH_WINE_WIDTHS    Wine widths to measure                 "64 32"
#   BENCH_JOBS           build jobs                             6
#   BENCH_DOCS           where the page and the plot go         docs
# Exit status: 0 when every figure was measured (whether or not it met its
# goal), 1 when a measurement failed.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
. scripts/lib/packages.sh
. scripts/lib/wine.sh

turns=${BENCH_TURNS:-100}
wine_turns=${BENCH_WINE_TURNS:-100}
idle_s=${BENCH_IDLE_SECONDS:-10}
widths=${BENCH_WINE_WIDTHS:-64 32}
jobs=${BENCH_JOBS:-6}
docs=${BENCH_DOCS:-docs}
periods="500 100 50"
step_timeout=300

log() { printf 'bench: %s\n' "$*" >&2; }
status=0
failed() { log "FAILED: $*"; status=1; }

need_packages "${BUILD_PACKAGES[@]}" g++-mingw-w64-x86-64 g++-mingw-w64-i686 strace gnuplot-nox >&2 ||
  { log "cannot install the build packages"; exit 1; }
have_wine=1
need_packages wine wine64 wine32:i386 >&2 || have_wine=0
[ -x /usr/lib/wine/wine64 ] || have_wine=0

scratch_dir bench

# Results: one "key value" line each; later lines win.
results=$tmp/results
: >"$results"
put() { printf '%s %s\n' "$1" "$2" >>"$results"; }
get() { awk -v k="$1" '$1 == k { v = $2 } END { if (v == "") v = "?"; print v }' "$results"; }
# The stats lines of bench_figures ("LABEL... n N p50_us X ...") as keys PREFIX.LABEL.FIELD.
put_stats() {
  awk -v pre="$1" '/ n [0-9]+ p50_us / {
      label = ""
      for (i = 1; i <= NF && $i != "n"; i++) label = label (label == "" ? "" : ".") $i
      for (j = i; j < NF; j += 2) print pre "." label "." $j, $(j + 1)
    }' "$2" >>"$results"
}

# ---- builds ---------------------------------------------------------------------
log "building (native Release in build/bench; bench_figures and gpd.sys for mingw64 and mingw32)"
cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DKEYLOCK_BUILD_TESTS=OFF >"$tmp/build.log" 2>&1 &&
  cmake --build build/bench -j "$jobs" >>"$tmp/build.log" 2>&1 ||
  { tail -n 30 "$tmp/build.log" >&2; log "the native build failed"; exit 1; }
native=$root/build/bench/bin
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

# Processor time of a process so far, in nanoseconds: the sum over its
# threads of the scheduler's run time (exact to the nanosecond, unlike the
# tick-counted utime).
cpu_ns() {
  local pid=$1 sum=0 t v
  for t in /proc/"$pid"/task/*/schedstat; do
    read -r v _ <"$t" 2>/dev/null && sum=$((sum + v))
  done
  echo "$sum"
}
now_ns() { date +%s%N; }
# Waits until FILE has a line "ready" (bounded); false otherwise.
wait_ready() {
  local i
  for i in $(seq 1 300); do
    tr -d '\r' <"$1" 2>/dev/null | grep -qx ready && return 0
    sleep 0.1
  done
  return 1
}
# Waits for a background program that ends by itself (bounded: killed after
# 30 s more); its exit status.
reap() {
  local i
  for i in $(seq 1 300); do
    kill -0 "$1" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$1" 2>/dev/null && kill -9 "$1" 2>/dev/null
  wait "$1"
}
pct() { awk -v ns="$1" -v wall="$2" 'BEGIN { printf "%.4f", (wall > 0 ? 100 * ns / wall : 0) }'; }

# Writes per trace line: strace's write calls on the log (-y names the file
# of each descriptor) over the lines in the log.
writes_per_line() {
  local log=$1 trace=$2 lines writes
  lines=$(wc -l <"$log")
  writes=$(grep -cF "<$log>" "$trace")
  awk -v w="$writes" -v l="$lines" 'BEGIN { printf "%.3f", l ? w / l : 0 }'
}

# strace -c's total of calls (a 32-bit program under a 64-bit strace has a
# table for each mode).
strace_total() { awk '$NF == "total" { s += $4 } END { print s + 0 }' "$1"; }

# ---- native ---------------------------------------------------------------------
export WINSTANDIN_REGISTRY=$tmp/registry WINSTANDIN_KEYLOCK=$tmp/keylock
unset ZOR_OPOS_TRACE ZOR_OPOS_TRACE_ALL ZOR_OPOS_FLUSH ZOR_OPOS_LOG_FILE
figures=$native/bench_figures
nrun() { timeout --kill-after=10 "$step_timeout" "$@"; }

log "native: turn -> SOStatusUpdate ($turns turns, PollInterval $periods at once)"
if nrun "$figures" turn "$turns" $periods >"$tmp/native.turn" 2>"$tmp/err"; then
  put_stats native.turn "$tmp/native.turn"
else
  cat "$tmp/err" >&2; failed "native turn"
fi

log "native: reading"
if nrun "$figures" reading 5000 >"$tmp/native.reading" 2>"$tmp/err"; then
  put_stats native "$tmp/native.reading"
else
  cat "$tmp/err" >&2; failed "native reading"
fi
readings=2000
for way in kept oneshot; do
  for n in 0 "$readings"; do
    nrun strace -f -qq -c -o "$tmp/strace.$way.$n" "$figures" readings "$n" "$way" >/dev/null 2>&1 ||
      failed "native readings $n $way under strace"
  done
  put "native.reading.$way.syscalls" "$(awk -v a="$(strace_total "$tmp/strace.$way.$readings")" \
    -v b="$(strace_total "$tmp/strace.$way.0")" -v n="$readings" 'BEGIN { printf "%.2f", (a - b) / n }')"
done

log "native: Close"
if nrun "$figures" close 40 >"$tmp/native.close" 2>"$tmp/err"; then
  put_stats native "$tmp/native.close"
else
  cat "$tmp/err" >&2; failed "native close"
fi

log "native: trace"
for mode in unbuffered buffered; do
  flush=()
  [ "$mode" = buffered ] && flush=(ZOR_OPOS_FLUSH=off)
  rm -f "$tmp/trace.log"
  if env "${flush[@]}" ZOR_OPOS_LOG_FILE="$tmp/trace.log" timeout --kill-after=10 "$step_timeout" "$figures" trace 3000 >"$tmp/native.trace" 2>"$tmp/err"; then
    put_stats "native.$mode" "$tmp/native.trace"
  else
    cat "$tmp/err" >&2; failed "native trace $mode"
  fi
  rm -f "$tmp/trace.log"
  if env "${flush[@]}" ZOR_OPOS_TRACE=on ZOR_OPOS_LOG_FILE="$tmp/trace.log" \
    timeout --kill-after=10 "$step_timeout" strace -f -y -qq -e trace=write,writev,pwrite64,pwritev -o "$tmp/strace.trace" "$figures" tracelines 500 \
    >/dev/null 2>&1; then
    put "native.$mode.writes_per_line" "$(writes_per_line "$tmp/trace.log" "$tmp/strace.trace")"
  else
    failed "native tracelines $mode under strace"
  fi
done

# Google Benchmark's CSV as keys PREFIX.BENCHMARK.COUNTER (the header names
# the columns; counters are extra columns after the standard ones).
put_csv() {
  awk -F, -v pre="$1" 'NR == 1 { for (i = 1; i <= NF; i++) { c = $i; gsub(/"/, "", c); col[i] = c }; next }
    /^"BM_/ { name = $1; gsub(/"|\/.*/, "", name)
      for (i = 2; i <= NF; i++) if ($i != "" && col[i] ~ /_us$|_ns$|_per_s$|^ratio$/) print pre "." name "." col[i], $i }' \
    "$2" >>"$results"
}

log "native: delivery, hand-offs, dispatch (Google Benchmark)"
# One program run per benchmark where the counters differ: the CSV reporter
# wants the same counters in every row.
for bm in BM_DeliveryFromPoller BM_DeliverySustained; do
  if nrun "$native/delivery_bench" --benchmark_filter="^$bm/" --benchmark_format=csv >"$tmp/gb.csv" 2>"$tmp/err"; then
    put_csv native.delivery "$tmp/gb.csv"
  else
    cat "$tmp/err" >&2; failed "delivery_bench $bm"
  fi
done
for prog in handoff dispatch; do
  if nrun "$native/${prog}_bench" --benchmark_format=csv >"$tmp/gb.csv" 2>"$tmp/err"; then
    put_csv "native.$prog" "$tmp/gb.csv"
  else
    cat "$tmp/err" >&2; failed "${prog}_bench"
  fi
done
# The stand-in's registry benchmark compares sizes in benchmarks of its own,
# not sample by sample: shown as it prints, below the table.
if [ -x "$native/registry_bench" ]; then
  nrun "$native/registry_bench" >"$tmp/registry.txt" 2>/dev/null || failed "registry_bench"
fi

log "native: idle, open and enabled, ${idle_s} s per poll period (beside a bare periodic wake at the same time)"
for p in $periods; do
  "$figures" idle "$p" $((idle_s + 3)) >"$tmp/idle.p" 2>&1 &
  ppid=$!
  "$figures" idle "$p" $((idle_s + 3)) bare >"$tmp/idle.b" 2>&1 &
  bpid=$!
  if wait_ready "$tmp/idle.p" && wait_ready "$tmp/idle.b"; then
    p0=$(cpu_ns "$ppid") b0=$(cpu_ns "$bpid") t0=$(now_ns)
    sleep "$idle_s"
    p1=$(cpu_ns "$ppid") b1=$(cpu_ns "$bpid") t1=$(now_ns)
    put "native.idle.$p.program" "$(pct $((p1 - p0)) $((t1 - t0)))"
    put "native.idle.$p.bare" "$(pct $((b1 - b0)) $((t1 - t0)))"
    put "native.idle.$p.cycle_us" "$(awk -v ns=$((p1 - p0)) -v wall=$((t1 - t0)) -v p="$p" \
      'BEGIN { printf "%.1f", ns / 1000 / (wall / 1e6 / p) }')"
  else
    failed "native idle $p: not ready"
  fi
  reap "$ppid" || failed "native idle $p"
  reap "$bpid" || failed "native idle $p bare"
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
# runs under strace -c itself: three totals, as "PROGRAM HOST SERVER".
count_three() {
  local out=$1 server host sp hp i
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
  timeout --kill-after=10 "$step_timeout" strace -qq -f -c -o "$out.program" "$@" >/dev/null 2>&1 </dev/null
  local rc=$?
  sleep 0.5  # the server and the host finish the last requests
  kill -INT "$sp" "$hp" 2>/dev/null
  wait "$sp" "$hp" 2>/dev/null
  echo "$(strace_total "$out.program") $(strace_total "$out.host") $(strace_total "$out.server")"
  return $rc
}

wine_width() {
  local w=$1 loader arch t=wine$1
  case $w in
    64) arch=x64 ;;
    32) arch=x86 ;;
  esac
  wine_loader "$w" || { failed "no Wine loader $loader"; return; }
  log "wine $arch: prefix with the driver stand-in"
  wine_prefix "$w"
  # Hidden windows need the null graphics driver, which a restarted server
  # reads; install-under-wine.sh restarts it.
  timeout 60 "$loader" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1 </dev/null
  if ! platform/gpd/install-under-wine.sh "$WINEPREFIX" "$w" "build/mingw$w/bin/gpd.sys" >"$tmp/install.log" 2>&1; then
    cat "$tmp/install.log" >&2; failed "wine $arch: the driver did not start"; return
  fi
  local exe=$WINEPREFIX/drive_c/bench_figures.exe
  cp "build/mingw$w/bin/bench_figures.exe" "$exe"
  wrun() { timeout --kill-after=10 "$step_timeout" "$loader" "$exe" "$@" </dev/null; }

  log "wine $arch: turn -> SOStatusUpdate ($wine_turns turns)"
  if wrun turn "$wine_turns" $periods >"$tmp/$t.turn" 2>&1; then
    tr -d '\r' <"$tmp/$t.turn" >"$tmp/$t.turn.txt"
    put_stats "$t.turn" "$tmp/$t.turn.txt"
  else
    cat "$tmp/$t.turn" >&2; failed "wine $arch turn"
  fi

  log "wine $arch: reading"
  if wrun reading 1000 >"$tmp/$t.reading" 2>&1; then
    put_stats "$t" <(tr -d '\r' <"$tmp/$t.reading")
  else
    cat "$tmp/$t.reading" >&2; failed "wine $arch reading"
  fi
  local n=300 way c0 c1
  for way in kept oneshot; do
    # Driver opens and requests, as Wine's kernel32 sees them (its file channel).
    WINEDEBUG=+file wrun readings 0 "$way" >/dev/null 2>"$tmp/file0"
    WINEDEBUG=+file wrun readings "$n" "$way" >/dev/null 2>"$tmp/file1"
    put "$t.reading.$way.opens" "$(awk -v a="$(grep -cF 'CreateFileW L"\\\\.\\GpdDev"' "$tmp/file1")" \
      -v b="$(grep -cF 'CreateFileW L"\\\\.\\GpdDev"' "$tmp/file0")" -v n=$n 'BEGIN { printf "%.2f", (a - b) / n }')"
    put "$t.reading.$way.requests" "$(awk -v a="$(grep -c ':trace:file:DeviceIoControl' "$tmp/file1")" \
      -v b="$(grep -c ':trace:file:DeviceIoControl' "$tmp/file0")" -v n=$n 'BEGIN { printf "%.2f", (a - b) / n }')"
    # System calls per reading in each of the three processes.
    c0=$(count_three "$tmp/s0" "$loader" "$exe" readings 0 "$way") || failed "wine $arch readings 0 $way"
    c1=$(count_three "$tmp/s1" "$loader" "$exe" readings "$n" "$way") || failed "wine $arch readings $n $way"
    read -r a0 h0 s0 <<<"$c0"
    read -r a1 h1 s1 <<<"$c1"
    put "$t.reading.$way.syscalls.program" "$(awk -v a="$a1" -v b="$a0" -v n=$n 'BEGIN { printf "%.1f", (a - b) / n }')"
    put "$t.reading.$way.syscalls.host" "$(awk -v a="$h1" -v b="$h0" -v n=$n 'BEGIN { printf "%.1f", (a - b) / n }')"
    put "$t.reading.$way.syscalls.server" "$(awk -v a="$s1" -v b="$s0" -v n=$n 'BEGIN { printf "%.1f", (a - b) / n }')"
  done

  log "wine $arch: Close"
  if wrun close 30 >"$tmp/$t.close" 2>&1; then
    put_stats "$t" <(tr -d '\r' <"$tmp/$t.close")
  else
    cat "$tmp/$t.close" >&2; failed "wine $arch close"
  fi

  log "wine $arch: trace"
  local mode flush logw
  for mode in unbuffered buffered; do
    flush=()
    [ "$mode" = buffered ] && flush=(ZOR_OPOS_FLUSH=off)
    local tlog=$WINEPREFIX/drive_c/trace.log
    logw='C:\trace.log'
    rm -f "$tlog"
    if env "${flush[@]}" ZOR_OPOS_LOG_FILE="$logw" timeout --kill-after=10 "$step_timeout" "$loader" "$exe" trace 1000 \
      >"$tmp/$t.trace" 2>&1 </dev/null; then
      put_stats "$t.$mode" <(tr -d '\r' <"$tmp/$t.trace")
    else
      cat "$tmp/$t.trace" >&2; failed "wine $arch trace $mode"
    fi
    rm -f "$tlog"
    if env "${flush[@]}" ZOR_OPOS_TRACE=on ZOR_OPOS_LOG_FILE="$logw" timeout "$step_timeout" \
      strace -f -y -qq -e trace=write,writev,pwrite64,pwritev -o "$tmp/strace.trace" "$loader" "$exe" tracelines 500 \
      >/dev/null 2>&1 </dev/null; then
      put "$t.$mode.writes_per_line" "$(writes_per_line "$(readlink -f "$tlog")" "$tmp/strace.trace")"
    else
      failed "wine $arch tracelines $mode under strace"
    fi
  done

  log "wine $arch: idle, ${idle_s} s per poll period, then a bare periodic wake for as long"
  local p kind pid server host
  for p in $periods; do
    for kind in program bare; do
      local extra=()
      [ "$kind" = bare ] && extra=(bare)
      "$loader" "$exe" idle "$p" $((idle_s + 3)) "${extra[@]}" >"$tmp/idle.w" 2>&1 </dev/null &
      pid=$!
      if ! wait_ready "$tmp/idle.w"; then
        failed "wine $arch idle $p $kind: not ready"; reap "$pid"; continue
      fi
      server=$(prefix_pids server) host=$(prefix_pids host)
      local a0 h0 s0 a1 h1 s1 t0 t1
      a0=$(cpu_ns "$pid") h0=$(cpu_ns "$host") s0=$(cpu_ns "$server") t0=$(now_ns)
      sleep "$idle_s"
      a1=$(cpu_ns "$pid") h1=$(cpu_ns "$host") s1=$(cpu_ns "$server") t1=$(now_ns)
      put "$t.idle.$p.$kind" "$(pct $((a1 - a0)) $((t1 - t0)))"
      put "$t.idle.$p.$kind.host" "$(pct $((h1 - h0)) $((t1 - t0)))"
      put "$t.idle.$p.$kind.server" "$(pct $((s1 - s0)) $((t1 - t0)))"
      reap "$pid" || failed "wine $arch idle $p $kind"
    done
  done
  WINEPREFIX=$WINEPREFIX timeout 30 wineserver -k >/dev/null 2>&1 || true
}

wine_targets=""
if [ "$have_wine" = 1 ]; then
  for w in $built_widths; do
    wine_width "$w"
    wine_targets+="wine$w "
  done
else
  failed "Wine cannot be installed here: no Wine figures"
fi

# ---- the plot -------------------------------------------------------------------
# One curve per target and period: the share of turns that reached the
# control object within a time.
mkdir -p "$docs"
plot_args=()
cdf() {  # FILE PERIOD > "latency_ms fraction" lines
  tr -d '\r' <"$1" | awk -v p="$2" '$1 == "sample" && $3 == p { print $7 / 1000 }' | sort -g |
    awk '{ v[NR] = $1 } END { for (i = 1; i <= NR; i++) print v[i], i / NR }'
}
colour() { case $1 in 500) echo "#1f77b4" ;; 100) echo "#2ca02c" ;; 50) echo "#d62728" ;; esac; }
for target in native $wine_targets; do
  src=$tmp/$target.turn
  [ -f "$src" ] || continue
  case $target in
    native) dash=1 label="native" ;;
    wine64) dash=2 label="Wine x64" ;;
    wine32) dash=3 label="Wine x86" ;;
  esac
  for p in $periods; do
    cdf "$src" "$p" >"$tmp/cdf.$target.$p"
    [ -s "$tmp/cdf.$target.$p" ] || continue
    plot_args+=("'$tmp/cdf.$target.$p' using 1:2 with steps dashtype $dash lw 2 lc rgb '$(colour "$p")' title '$label, PollInterval $p ms'")
  done
done
if [ ${#plot_args[@]} -gt 0 ]; then
  {
    echo "set terminal pngcairo size 960,600 font 'Sans,10'"
    echo "set output '$docs/turn_latency.png'"
    echo "set title 'Key turn to SOStatusUpdate: share of turns delivered within a time'"
    echo "set xlabel 'turn to SOStatusUpdate (ms, log scale)'"
    echo "set ylabel 'share of turns'"
    echo "set logscale x"
    echo "set xrange [1:700]"
    echo "set yrange [0:1.02]"
    echo "set grid"
    echo "set key left top"
    printf 'plot %s\n' "$(IFS=,; echo "${plot_args[*]}")"
  } >"$tmp/plot.gp"
  gnuplot "$tmp/plot.gp" || failed "gnuplot"
fi

# ---- the page -------------------------------------------------------------------
ms() { awk -v v="$1" 'BEGIN { if (v == "?") print "?"; else printf "%.1f", v / 1000 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "?" || b == "?") print "?"; else if (b + 0 == 0) print "— (baseline 0)"; else printf "%.2f", a / b }'; }
# yes/no: A <= B
le() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "?" || b == "?") print "?"; else print (a + 0 <= b + 0) ? "yes" : "**no**" }'; }
target_name() { case $1 in native) echo "native" ;; wine64) echo "Wine x64" ;; wine32) echo "Wine x86" ;; esac; }
# A figure with DIGITS decimals (default 1).
getn() { awk -v v="$(get "$1")" -v d="${2:-1}" 'BEGIN { if (v == "?") print "?"; else printf("%." d "f", v) }'; }

page=$docs/PERFORMANCE.md
{
  echo "# Performance"
  echo
  echo "Written by \`scripts/bench.sh\` on $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, load average" \
    "$(cut -d' ' -f1-3 /proc/loadavg) at the end, $(wine --version 2>/dev/null || echo 'no Wine'). Each figure" \
    "stands beside a baseline measured in the same run, sampled in turn with it (processor time: over the same" \
    "seconds natively, in the seconds right after under Wine); the ratio is figure / baseline. Tracing is off except in" \
    "the trace rows. Times are wall-clock."
  echo
  echo "## Table"
  echo
  echo "| Figure | Target | Measured | Baseline (same run) | Ratio | Goal | Met |"
  echo "|---|---|---|---|---|---|---|"
  for target in native $wine_targets; do
    tn=$(target_name "$target")
    reading=$(getn "$target.reading.kept.p50_us")
    for p in $periods; do
      pp50=$(get "$target.turn.period.$p.product.p50_us") pmax=$(get "$target.turn.period.$p.product.max_us")
      bp50=$(get "$target.turn.period.$p.bare.p50_us") bmax=$(get "$target.turn.period.$p.bare.max_us")
      goal="—" met="—"
      case $p in
        50)
          lim=$(awk -v r="$reading" 'BEGIN { printf "%.1f", 55 + r / 1000 }')
          goal="p50 ≤ 30 ms, max ≤ 55 ms + one reading ($lim ms)"
          a=$(le "$(ms "$pp50")" 30) b=$(le "$(ms "$pmax")" "$lim")
          met=$([ "$a" = yes ] && [ "$b" = yes ] && echo yes || echo "**no** (p50 $a, max $b)") ;;
        500)
          lim=$(awk -v r="$reading" 'BEGIN { printf "%.1f", 501 + r / 1000 }')
          goal="max ≤ 501 ms + one reading ($lim ms)"
          met=$(le "$(ms "$pmax")" "$lim") ;;
      esac
      echo "| Turn → SOStatusUpdate, PollInterval $p: p50 / max | $tn | $(ms "$pp50") / $(ms "$pmax") ms |" \
        "bare poller at $p ms: $(ms "$bp50") / $(ms "$bmax") ms | $(ratio "$pp50" "$bp50") | $goal | $met |"
    done
  done
  d=native.delivery.BM_DeliveryFromPoller
  echo "| Delivery from the poller's thread, three hops: p50 / p99 | native | $(getn $d.product_p50_us) / $(getn $d.product_p99_us) µs |" \
    "three-hop condition-variable chain: $(getn $d.condvar_p50_us) / $(getn $d.condvar_p99_us) µs |" \
    "$(ratio "$(getn $d.product_p50_us)" "$(getn $d.condvar_p50_us)") | — | — |"
  echo "| Delivery from the poller's thread, three hops: p50 / p99 | native | $(getn $d.product_p50_us) / $(getn $d.product_p99_us) µs |" \
    "three-hop futex chain (floor): $(getn $d.futex_p50_us) / $(getn $d.futex_p99_us) µs |" \
    "$(ratio "$(getn $d.product_p50_us)" "$(getn $d.futex_p50_us)") | — | — |"
  d=native.delivery.BM_DeliverySustained
  rate=$(get $d.product_events_per_s)
  echo "| Sustained delivery, batches of 1,000, by wall clock | native | $(printf '%.0f' "$rate" 2>/dev/null || echo ?) events/s |" \
    "condition-variable chain, one in flight: $(printf '%.0f' "$(get $d.condvar_events_per_s)" 2>/dev/null || echo ?) events/s |" \
    "$(ratio "$rate" "$(get $d.condvar_events_per_s)") | ≥ 10,000 events/s | $(le 10000 "$rate") |"
  for bm in BM_EventPingPong BM_PostMessageHandoff; do
    h=native.handoff.$bm
    what=$([ $bm = BM_EventPingPong ] && echo "SetEvent / WaitForSingleObject round trip" ||
      echo "PostMessageA to another thread's window, answered by SetEvent")
    echo "| $what: p50 | native | $(getn $h.handoff_p50_us) µs | std::condition_variable ping-pong: $(getn $h.condvar_p50_us) µs |" \
      "$(getn $h.ratio 2) | ≤ 3 × the ping-pong | $(le "$(get $h.ratio)" 3) |"
  done
  for bm in BM_GetIDsOfNames BM_InvokeGetPropertyNumber BM_InvokeSetPropertyString BM_InvokeGetPropertyString; do
    h=native.dispatch.$bm
    case $bm in
      BM_GetIDsOfNames) what="GetIDsOfNames of one method"; base="the name in a C++ map of the 14" ;;
      BM_InvokeGetPropertyNumber) what="Invoke GetPropertyNumber"; base="the member called directly" ;;
      BM_InvokeSetPropertyString) what="Invoke SetPropertyString (a BSTR argument)"; base="the member called directly" ;;
      BM_InvokeGetPropertyString) what="Invoke GetPropertyString (a BSTR result)"; base="the member called directly" ;;
    esac
    echo "| $what, per call | native | $(getn $h.automation_ns) ns | $base: $(getn $h.direct_ns) ns | $(getn $h.ratio 2) | — | — |"
  done
  for p in $periods; do
    v=$(get "native.idle.$p.program")
    goal="—" met="—"
    [ "$p" = 500 ] && goal="≤ 0.01 %" && met=$(le "$v" 0.01)
    [ "$p" = 50 ] && goal="≤ 0.1 %" && met=$(le "$v" 0.1)
    echo "| Idle, open and enabled, PollInterval $p: processor time over ${idle_s} s (per cycle) | native |" \
      "$v % of one core ($(get "native.idle.$p.cycle_us") µs) | bare wake every $p ms: $(get "native.idle.$p.bare") % |" \
      "$(ratio "$v" "$(get "native.idle.$p.bare")") | $goal | $met |"
  done
  for target in $wine_targets; do
    tn=$(target_name "$target")
    for p in $periods; do
      for who in program host server; do
        key=$target.idle.$p.program bkey=$target.idle.$p.bare
        [ "$who" != program ] && key+=".$who" bkey+=".$who"
        what=$(case $who in program) echo "the program" ;; host) echo "driver host" ;; server) echo "wineserver" ;; esac)
        goal="—" met="—"
        if [ "$who" = program ] && [ "$p" = 500 ]; then goal="≤ 0.035 %"; met=$(le "$(get "$key")" 0.035); fi
        echo "| Idle, open and enabled, PollInterval $p: $what over ${idle_s} s | $tn | $(get "$key") % |" \
          "bare wake every $p ms: $(get "$bkey") % | $(ratio "$(get "$key")" "$(get "$bkey")") | $goal | $met |"
      done
    done
  done
  for target in native $wine_targets; do
    tn=$(target_name "$target")
    echo "| A reading (poller's way: one handle, two requests): p50 / p99 | $tn |" \
      "$(getn "$target.reading.kept.p50_us") / $(getn "$target.reading.kept.p99_us") µs |" \
      "one-shot way (open, request, close, twice): $(getn "$target.reading.oneshot.p50_us") / $(getn "$target.reading.oneshot.p99_us") µs |" \
      "$(ratio "$(getn "$target.reading.kept.p50_us")" "$(getn "$target.reading.oneshot.p50_us")") | — | — |"
  done
  echo "| System calls per reading | native | $(get native.reading.kept.syscalls) | one-shot: $(get native.reading.oneshot.syscalls) |" \
    "— | — | — |"
  for target in $wine_targets; do
    tn=$(target_name "$target")
    k=$target.reading.kept o=$target.reading.oneshot
    req=$(get $k.requests) opens=$(get $k.opens)
    met=$([ "$(le "$req" 2)" = yes ] && [ "$(le 2 "$req")" = yes ] && [ "$(le "$opens" 0)" = yes ] && echo yes || echo "**no**")
    echo "| Driver requests / opens per reading | $tn | $req / $opens | one-shot: $(get $o.requests) / $(get $o.opens) | — |" \
      "2 requests, no open or close | $met |"
    sum_k=$(awk -v a="$(get $k.syscalls.program)" -v b="$(get $k.syscalls.host)" -v c="$(get $k.syscalls.server)" 'BEGIN { print a + b + c }')
    sum_o=$(awk -v a="$(get $o.syscalls.program)" -v b="$(get $o.syscalls.host)" -v c="$(get $o.syscalls.server)" 'BEGIN { print a + b + c }')
    echo "| System calls per reading: program + driver host + wineserver | $tn |" \
      "$(get $k.syscalls.program) + $(get $k.syscalls.host) + $(get $k.syscalls.server) = $sum_k |" \
      "one-shot: $(get $o.syscalls.program) + $(get $o.syscalls.host) + $(get $o.syscalls.server) = $sum_o |" \
      "$(ratio "$sum_k" "$sum_o") | — | — |"
  done
  for target in native $wine_targets; do
    tn=$(target_name "$target")
    echo "| Close of an open, enabled service: p50 / max | $tn |" \
      "$(ms "$(get "$target.close.product.p50_us")") / $(ms "$(get "$target.close.product.max_us")") ms |" \
      "waking and ending two idle threads and a window: $(ms "$(get "$target.close.bare.p50_us")") / $(ms "$(get "$target.close.bare.max_us")") ms |" \
      "$(ratio "$(get "$target.close.product.p50_us")" "$(get "$target.close.bare.p50_us")") | — | — |"
  done
  for target in native $wine_targets; do
    tn=$(target_name "$target")
    runtime=$([ "$target" = native ] && echo glibc || echo msvcrt)
    for mode in unbuffered buffered; do
      tr=$(getn "$target.$mode.trace.traced.p50_us" 2) q=$(getn "$target.$mode.trace.quiet.p50_us" 3)
      goal="—" met="—"
      if [ "$target" != native ] && [ "$mode" = unbuffered ]; then goal="≤ 15 µs"; met=$(le "$tr" 15); fi
      echo "| Traced call (two lines), $mode, $runtime: p50 | $tn | $tr µs | the same call without a log: $q µs |" \
        "$(ratio "$tr" "$q") | $goal | $met |"
      wpl=$(get "$target.$mode.writes_per_line")
      goal="—" met="—"
      if [ "$mode" = unbuffered ]; then goal="1.0"; met=$([ "$(le "$wpl" 1)" = yes ] && [ "$(le 1 "$wpl")" = yes ] && echo yes || echo "**no**"); fi
      echo "| Write system calls per trace line, $mode, $runtime | $tn | $wpl | — | — | $goal | $met |"
    done
  done
} >"$tmp/table.md"
{
  cat "$tmp/table.md"
  echo
  echo "## Goals not met in this run"
  echo
  if grep -q '\*\*no\*\*' "$tmp/table.md"; then
    echo "Each with its baseline from the table; where the baseline misses too, the platform's part is the cause."
    echo
    grep '\*\*no\*\*' "$tmp/table.md" | awk -F'|' '{ for (i = 2; i <= 7; i++) gsub(/^ +| +$/, "", $i)
      print "- " $2 ", " $3 ": " $4 " (goal " $7 "; baseline " $5 ")" }'
    echo
    # What this run shows about each kind of miss, from its own figures.
    missed() { grep -q "$1" "$tmp/table.md"; }
    if missed 'Idle, open and enabled.*| native |.*\*\*no\*\*'; then
      echo "- Why, natively idle: a thread that does nothing but wake every period already costs" \
        "$(get native.idle.500.bare) % at 500 ms and $(get native.idle.50.bare) % at 50 ms on this machine" \
        "($(awk -v b="$(get native.idle.500.bare)" 'BEGIN { printf "%.1f", b * 500 * 10 }') and" \
        "$(awk -v b="$(get native.idle.50.bare)" 'BEGIN { printf "%.1f", b * 50 * 10 }') µs a wake: the timer," \
        "the scheduler and the wait), against the goals' 50 µs a cycle. The service's cycle adds its reading to" \
        "that: two reads of the keylock file (its only system calls besides the wait; the row of system calls per" \
        "reading) and the driver stand-in's path, $(getn native.reading.kept.p50_us) µs when warm."
    fi
    for target in $wine_targets; do
      tn=$(target_name "$target")
      if missed "Idle, open and enabled, PollInterval 500: the program over .* | $tn |.*\*\*no\*\*"; then
        echo "- Why, $tn idle at 500 ms: the program's cycle is the two driver requests and the one wait, nothing" \
          "else; the bare wake is $(get "$target.idle.500.bare") %, so the two requests cost the rest. Each goes" \
          "from the program through the wineserver to the driver in the device host and back (a server request, a" \
          "wait for the answer and a signal that delivers it): $(get "$target.reading.kept.syscalls.program") system" \
          "calls a reading in the program alone. The two requests and the one handle are what a reading must be."
      fi
      if missed "Traced call (two lines), unbuffered, msvcrt: p50 | $tn |.*\*\*no\*\*"; then
        echo "- Why, the traced call under $tn: each line is one write (the row below), which Wine makes three" \
          "system calls on an append-only handle (it looks up the end of the file, writes there and moves the file" \
          "pointer); formatting the two lines is the smaller part."
      fi
    done
  else
    echo "None."
  fi
  echo
  echo "![Key turn to SOStatusUpdate](turn_latency.png)"
  echo
  if [ -s "$tmp/registry.txt" ]; then
    echo "## The stand-in's registry (registry_bench, sizes in benchmarks of their own, not interleaved)"
    echo
    echo '```'
    grep -E '^(BM_|Benchmark|-)' "$tmp/registry.txt"
    echo '```'
    echo
  fi
  echo "## How each figure is taken"
  echo
  echo "- **Turn → SOStatusUpdate** (\`bench_figures turn\`): one process opens three services at once, with"
  echo "  PollInterval 500, 100 and 50 ms in their device entries, each enabled, each with its own control object"
  echo "  on the process's main thread, which dispatches messages. A thread of that process turns the key through the"
  echo "  port driver at random moments (gaps uniform below 500 ms, fixed seed), so every turn falls at a random point"
  echo "  of each poller's cycle, and every turn is one sample for every period. The time runs from just before the"
  echo "  driver request that stores the new key byte to SOStatusUpdate entering the control object. The baseline is a"
  echo "  bare poller per period in the same process on the same turns: a thread that reads the register through its"
  echo "  own driver handle every period and notes when it sees the new position, with no record, window or hand-off."
  echo "  Two pollers of one period run at a fixed phase to each other, so a single turn's difference between them is"
  echo "  that phase, not the delivery; compare the distributions (the plot), and the delivery rows for the path."
  echo "- **Delivery from the poller's thread** (\`delivery_bench\`, Google Benchmark): a thread standing in for the"
  echo "  poller pauses 1 ms (so the receivers are asleep), notes the time and calls DoQueueEvents; the record goes to"
  echo "  the window (this thread), the event thread, back to the window and into SOStatusUpdate. Each iteration then"
  echo "  takes one sample of a three-thread chain in the same pattern on std::condition_variable and one on bare"
  echo "  futexes."
  echo "- **Hand-offs** (\`handoff_bench\`): one round trip to a partner thread and back through SetEvent and"
  echo "  WaitForSingleObject, or through PostMessageA to the partner's window answered by SetEvent, and in turn one"
  echo "  round trip of a std::condition_variable ping-pong with a partner of its own."
  echo "- **Dispatch** (\`dispatch_bench\`): a block of 200 calls through IDispatch, then a block of 200 of the same"
  echo "  work without the automation face (the member called directly; for GetIDsOfNames a C++ map of the names)."
  echo "- **Sustained delivery**: the poller's thread hands on 1,000 records at once; wall time from its first"
  echo "  DoQueueEvents to the last SOStatusUpdate (not processor time). Beside each batch, 1,000 hand-offs through"
  echo "  the condition-variable chain, one in flight at a time as in the product."
  echo "- **Idle**: \`bench_figures idle\` opens and enables a service and only dispatches messages; the processor time"
  echo "  of its process (all threads, the scheduler's nanosecond run time from /proc) over ${idle_s} s. The baseline"
  echo "  process has one thread that only wakes every period. Natively both run in the same seconds; under Wine the"
  echo "  baseline runs right after in the same prefix (one wineserver serves both, so they cannot share the seconds),"
  echo "  and the driver host (the winedevice process that has gpd.sys mapped) and the wineserver are measured alike."
  echo "  Per cycle: the program's time divided by the cycles of the period."
  echo "- **A reading**: ReadKeySwitch through the driver, the poller's way (one handle kept, two requests) and in turn"
  echo "  the one-shot way (each request opens and closes the device). Driver opens and requests per reading under Wine"
  echo "  come from Wine's file channel (CreateFileW of \\\\\\\\.\\\\GpdDev and DeviceIoControl), system calls from"
  echo "  \`strace -f -c\` on the program and attached to the driver host and the wineserver; each per-reading figure is"
  echo "  the difference between a run of $readings (native) or 300 (Wine) readings and a run of none, divided by the"
  echo "  readings. Natively the driver stand-in is in the process: its system calls are the reads (and, the one-shot"
  echo "  way, the path looks) of the keylock file."
  echo "- **Close**: Close of an open, enabled service whose poller is in its pause; the baseline wakes two idle"
  echo "  threads (one in a timed wait as a poller, one in an untimed one), waits for both and destroys a window."
  echo "- **Trace**: a property call that writes two basic lines, in turn with the same call on an object without a"
  echo "  log; unbuffered (ZOR_OPOS_FLUSH unset) and buffered (off). Writes per line: \`strace -f -y\` counts the write"
  echo "  calls on the log's descriptor for 500 traced calls (1,001 lines) and divides by the lines in the log."
} >"$page"
log "wrote $page and $docs/turn_latency.png"
[ "$status" = 0 ] || log "some measurements failed (above)"
exit "$status"
