#!/usr/bin/env bash
# Fuzzes the parsers of outside input with AFL++: builds the fuzz targets of
# tests/fuzz in build-fuzz (clang 16 through AFL++'s compiler, AddressSanitizer
# and UndefinedBehaviorSanitizer), runs them all at once, one process each,
# for a time or a number of runs each, then prints the runs, coverage and
# findings of each target. Fails when any target found a crash or a hang.
#
#   scripts/fuzz.sh [--seconds N] [--execs N] [--out DIR] [TARGET...]
#
# --seconds: wall time of each target (default 60); --execs: stop a target
# after about that many runs instead (the time limit then still holds when
# given); --out: the findings folder (default build-fuzz/findings), whose
# earlier findings of the same targets are replaced. Targets: json host_key
# safe_text url nsswitch grammar ssh_transport (default: all). A finding replays with
# build-fuzz/tests/fuzz/fuzz_TARGET FILE.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=""
execs=""
out="$PWD/build-fuzz/findings"
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds="$2"; shift 2 ;;
    --execs) execs="$2"; shift 2 ;;
    --out) out="$(realpath -m "$2")"; shift 2 ;;
    -*) echo "usage: $0 [--seconds N] [--execs N] [--out DIR] [TARGET...]" >&2; exit 2 ;;
    *) targets+=("$1"); shift ;;
  esac
done
[ ${#targets[@]} -gt 0 ] || targets=(json host_key safe_text url nsswitch grammar ssh_transport)
[ -n "$seconds$execs" ] || seconds=60

build=build-fuzz
# A folder configured before libssh2 was compiled with AFL++ too starts over
# (its findings stay).
if [ -f "$build/CMakeCache.txt" ] && ! grep -q "^CMAKE_C_COMPILER:.*/afl-clang$" "$build/CMakeCache.txt"; then
  rm -rf "$build/CMakeCache.txt" "$build/CMakeFiles" "$build/build.ninja"
fi
if [ ! -f "$build/build.ninja" ]; then
  mkdir -p "$build"
  cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER="$PWD/tests/fuzz/afl-clang++" \
    -DCMAKE_C_COMPILER="$PWD/tests/fuzz/afl-clang" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWICK_FUZZ=ON -DTARNWICK_SANITIZE=ON -DBUILD_TESTING=OFF \
    > "$build/configure.log" || { cat "$build/configure.log"; exit 1; }
fi
cmake --build "$build" -j "$(nproc)" --target "${targets[@]/#/fuzz_}"

# Unattended, also as root in CI: no screen, no CPU governor or core pattern
# checks, a free core each where there is one. Leak checks mean nothing in a
# persistent loop; a sanitizer report must end in abort() to count as a crash.
export AFL_NO_UI=1 AFL_SKIP_CPUFREQ=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1 AFL_TRY_AFFINITY=1
export AFL_FAST_CAL=1 AFL_NO_CRASH_README=1
export ASAN_OPTIONS=abort_on_error=1:symbolize=0:detect_leaks=0:allocator_may_return_null=1
export UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:symbolize=0:print_stacktrace=1

mkdir -p "$out"
# Each kept seed first, with leak checks: a finding kept as a seed that comes
# back fails here, as afl-fuzz alone would only skip a seed that hangs.
for t in "${targets[@]}"; do
  ASAN_OPTIONS=abort_on_error=1:symbolize=0 timeout 120 "$build/tests/fuzz/fuzz_$t" "tests/fuzz/corpus/$t" \
    > "$out/$t.replay.log" 2>&1 || { echo "$t: a kept seed fails; the end of $out/$t.replay.log:"; tail -n 20 "$out/$t.replay.log"; exit 1; }
done

limits=()
[ -z "$seconds" ] || limits+=(-V "$seconds")
[ -z "$execs" ] || limits+=(-E "$execs")
pids=()
for t in "${targets[@]}"; do
  rm -rf "${out:?}/$t"
  dictionary=()
  [ ! -f "tests/fuzz/dict/$t.dict" ] || dictionary=(-x "tests/fuzz/dict/$t.dict")
  afl-fuzz -i "tests/fuzz/corpus/$t" -o "$out/$t" "${dictionary[@]}" "${limits[@]}" -t 1000 \
    -- "$build/tests/fuzz/fuzz_$t" > "$out/$t.log" 2>&1 &
  pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid" || true; done

stat() { sed -n "s/^$1 *: //p" "$2"; }
count() { find "$1" -maxdepth 1 -name 'id:*' 2>/dev/null | wc -l; }
failed=0
printf '%-13s %12s %10s %8s %14s %9s %8s %6s\n' target runs runs/s corpus edges bitmap crashes hangs
for t in "${targets[@]}"; do
  stats="$out/$t/default/fuzzer_stats"
  if [ ! -f "$stats" ]; then
    echo "$t: the fuzzer did not run; the end of $out/$t.log:"; tail -n 20 "$out/$t.log"
    failed=1
    continue
  fi
  crashes=$(count "$out/$t/default/crashes")
  hangs=$(count "$out/$t/default/hangs")
  printf '%-13s %12s %10s %8s %14s %9s %8s %6s\n' "$t" "$(stat execs_done "$stats")" \
    "$(stat execs_per_sec "$stats")" "$(stat corpus_count "$stats")" \
    "$(stat edges_found "$stats")/$(stat total_edges "$stats")" "$(stat bitmap_cvg "$stats")" "$crashes" "$hangs"
  if [ "$crashes" -gt 0 ] || [ "$hangs" -gt 0 ]; then
    failed=1
    find "$out/$t/default/crashes" "$out/$t/default/hangs" -maxdepth 1 -name 'id:*' -printf '  %p\n'
  fi
done
exit "$failed"
