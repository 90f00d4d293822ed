#!/usr/bin/env bash
# Soak run of the IDispatch fuzzer (tests/com/dispatch_fuzz_test.cpp): the
# same seeded calls as in the test command, many more of them, under one
# native preset or under Wine, with a new seed per run. Not part of
# scripts/test.sh.
#
#   scripts/fuzz.sh [--preset default|asan|tsan] [--wine 64|32]
#                   [--calls N] [--runs K] [--seed S] [--trace]
#
#   --preset   native build to run (default asan); builds what it needs
#   --wine     run the MinGW build of that width under a fresh Wine prefix
#              instead (builds the mingw64/mingw32 preset)
#   --calls    calls per run (default 1000000)
#   --runs     runs, each with its own seed (default 1)
#   --seed     the seed of the first run (default: random); a failed run
#              prints its seed, and --seed S --calls N repeats it
#   --trace    print each call before it is made (for a run that crashes)
#
# Exit status 0 when every run passed. Each run's output is kept in
# out/fuzz/ (FUZZ_OUT) when it fails.
set -euo pipefail
cd "$(dirname "$0")/.."

preset=asan wine="" calls=1000000 runs=1 seed="" trace=0
jobs=${FUZZ_JOBS:-6}
out=${FUZZ_OUT:-out/fuzz}
usage() { sed -n '2,20p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
while [ $# -gt 0 ]; do
  case $1 in
    --preset) preset=${2:?}; shift 2 ;;
    --wine) wine=${2:?}; shift 2 ;;
    --calls) calls=${2:?}; shift 2 ;;
    --runs) runs=${2:?}; shift 2 ;;
    --seed) seed=${2:?}; shift 2 ;;
    --trace) trace=1; shift ;;
    -h|--help) usage ;;
    *) echo "fuzz.sh: unknown argument '$1'" >&2; usage ;;
  esac
done
case $preset in default) dir=build/native ;; asan|tsan) dir=build/$preset ;; *) echo "fuzz.sh: unknown preset '$preset'" >&2; exit 2 ;; esac
case $wine in "" | 64 | 32) ;; *) echo "fuzz.sh: --wine takes 64 or 32, not '$wine'" >&2; exit 2 ;; esac

. scripts/lib/wine.sh
if [ -z "$wine" ]; then
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs" --target com_tests >/dev/null
  program=("$dir/bin/com_tests")
else
  cmake --preset "mingw$wine" >/dev/null
  cmake --build --preset "mingw$wine" -j "$jobs" --target com_tests >/dev/null
  wine_loader "$wine" || { echo "fuzz.sh: $loader is not installed" >&2; exit 1; }
  scratch_dir fuzz-wine
  # A prefix with the null graphics driver, so that hidden windows work.
  wine_prefix "$wine"
  wine_start "$tmp/reg.out" "$tmp/reg.err" timeout 60 "$loader" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f
  timeout 30 wineserver -k >/dev/null 2>&1 || true
  timeout 30 wineserver -w >/dev/null 2>&1 || true
  program=("$loader" "build/mingw$wine/bin/com_tests.exe")
fi

mkdir -p "$out"
failed=0
for ((run = 0; run < runs; ++run)); do
  if [ -n "$seed" ] && [ "$run" = 0 ]; then
    s=$seed
  else
    s=$(od -An -N8 -tu8 /dev/urandom | tr -d ' ')
  fi
  log=$out/fuzz-$s.log
  started=$SECONDS
  # Under Wine, a start that Wine failed before the program ran is made again.
  rc=0
  wine_start "$log" "$log.err" env KEYLOCK_FUZZ_SEED="$s" KEYLOCK_FUZZ_CALLS="$calls" KEYLOCK_FUZZ_TRACE="$trace" \
    "${program[@]}" --gtest_filter='DispatchFuzz.*' || rc=$?
  cat "$log.err" >>"$log"
  rm -f "$log.err"
  if [ "$rc" = 0 ]; then
    echo "fuzz: seed $s, $calls calls: PASS ($((SECONDS - started)) s)"
    rm -f "$log"
  else
    failed=1
    echo "fuzz: seed $s, $calls calls: FAIL ($((SECONDS - started)) s); output in $log"
    grep -E 'Failure|call [0-9]+|seed|Sanitizer|Unhandled' "$log" | tail -n 20 | sed 's/^/    /'
  fi
done
exit $failed
