#!/usr/bin/env bash
# Builds the fuzz targets with clang's libFuzzer, ASan and UBSan into build-fuzz/ and runs
# each from its committed seeds, printing executions, coverage and findings.
#   bash scripts/fuzz.sh                          every target for 5 s (the test command's run)
#   bash scripts/fuzz.sh --seconds 900 rtcp       one target for 15 minutes
#   bash scripts/fuzz.sh --runs 10000000          every target until 10 million executions
#   bash scripts/fuzz.sh --seed 1                 the same inputs in the same order every run
#   bash scripts/fuzz.sh --parallel 6 --runs 10000000   six targets at a time
#   bash scripts/fuzz.sh --fork 4 --runs 10000000 rtcp   one campaign in four processes that
#                                                 share its corpus (executions counted together)
# A finding (crash, leak, time-out) leaves its input in build-fuzz/findings/TARGET/; the fix
# adds it to tests/fuzz/regressions/TARGET/, which the replay test runs on every build.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${TZ_FUZZ_BUILD_DIR:-$ROOT/build-fuzz}"
SECONDS_EACH=5
RUNS=""
SEED=""
PARALLEL=1
FORK=""
TARGETS=()
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) SECONDS_EACH="$2"; shift 2 ;;
    --runs) RUNS="$2"; shift 2 ;;
    --seed) SEED="$2"; shift 2 ;;
    --parallel) PARALLEL="$2"; shift 2 ;;
    --fork) FORK="$2"; shift 2 ;;
    *) TARGETS+=("$1"); shift ;;
  esac
done

if ! command -v clang++ >/dev/null; then
  echo "fuzz: clang++ not installed; skipped"
  exit 0
fi

LAUNCHER=()
if command -v ccache >/dev/null; then
  LAUNCHER=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
CC=clang CXX=clang++ cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTZ_FUZZ=ON -DTZ_BUILD_BENCH=OFF "${LAUNCHER[@]}" >/dev/null
cmake --build "$BUILD" --target tz_fuzzers -j"${TZ_BUILD_JOBS:-2}" | grep -v '^\[' || true

if [ ${#TARGETS[@]} -eq 0 ]; then
  for f in "$ROOT"/tests/fuzz/fuzz_*.cpp; do
    n="$(basename "$f" .cpp)"; TARGETS+=("${n#fuzz_}")
  done
fi

# A small quarantine and short allocation stacks: with the defaults (256 MB, 30 frames)
# page faults and stack hashing cost the short targets a third to a half of their speed.
# A finding is replayed with the full defaults: build-fuzz/tests/fuzz/fuzz_TARGET INPUT.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1:quarantine_size_mb=16:malloc_context_size=4}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
HEADER="$(printf '%-14s %12s %8s %10s %7s %7s %7s  %s' target executions seconds "exec/s" cov ft corpus result)"

# One campaign; its line of the table (and what a finding printed) goes to $BUILD/findings/TARGET.row.
campaign() {
  local t="$1"
  local bin="$BUILD/tests/fuzz/fuzz_$t"
  local work="$BUILD/corpus/$t"
  local findings="$BUILD/findings/$t"
  local row="$BUILD/findings/$t.row"
  mkdir -p "$work" "$findings"
  rm -f "$BUILD/findings/$t.rc"
  local limit=(-max_total_time="$SECONDS_EACH")
  if [ -n "$RUNS" ]; then limit=(-runs="$RUNS"); fi
  if [ -n "$SEED" ]; then limit+=(-seed="$SEED"); fi
  if [ -n "$FORK" ]; then limit+=(-fork="$FORK"); fi
  # An input as large as what it stands for: a whole UDP datagram for the RTCP targets,
  # past the file's size limit for config.json (libFuzzer's default follows the seeds).
  case "$t" in
    rtc_rtcp) limit+=(-max_len=65507) ;;
    rtcp|nack_gate) limit+=(-max_len=65513) ;; # a step's header and a datagram
    config_file) limit+=(-max_len=70000) ;;
  esac
  local out="$BUILD/findings/$t.log"
  local start; start=$(date +%s)
  set +e
  # New inputs go to the work folder; the committed seeds are only read.
  local seeds=("$ROOT/tests/fuzz/corpus/$t")
  if [ -d "$ROOT/tests/fuzz/regressions/$t" ]; then seeds+=("$ROOT/tests/fuzz/regressions/$t"); fi
  "$bin" "${limit[@]}" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$findings/" "$work" "${seeds[@]}" >"$out" 2>&1
  local rc=$?
  set -e
  local elapsed=$(( $(date +%s) - start ))
  local execs rate covline cov ft corp result
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$out" | tail -1)
  # A forked campaign prints no final stats: its last "#N: cov: ..." line counts every process.
  if [ -z "$execs" ]; then execs=$(sed -n 's/^#\([0-9]*\): cov:.*/\1/p' "$out" | tail -1); fi
  if [ -z "$rate" ] && [ -n "$execs" ] && [ "$elapsed" -gt 0 ]; then rate=$((execs / elapsed)); fi
  covline=$(grep -E 'cov: [0-9]+' "$out" | tail -1 || true)
  cov=$(sed -n 's/.*cov: \([0-9]*\).*/\1/p' <<<"$covline")
  ft=$(sed -n 's/.*ft: \([0-9]*\).*/\1/p' <<<"$covline")
  corp=$(sed -n 's/.*corp: \([0-9]*\).*/\1/p' <<<"$covline")
  if [ $rc -eq 0 ]; then
    result="ok"
  else
    result="FINDING (exit $rc; log $out)"
  fi
  {
    printf '%-14s %12s %8s %10s %7s %7s %7s  %s\n' "$t" "${execs:-?}" "$elapsed" "${rate:-?}" "${cov:-?}" "${ft:-?}" "${corp:-?}" "$result"
    if [ $rc -ne 0 ]; then
      { grep -E 'ERROR: |runtime error|check failed|Test unit written|exiting' "$out" || true; } | head -5 | sed 's/^/    /'
    fi
  } >"$row"
  echo "$rc" >"$BUILD/findings/$t.rc"
}

failed=0
if [ "$PARALLEL" -le 1 ]; then
  echo "$HEADER"
  for t in "${TARGETS[@]}"; do
    campaign "$t"
    cat "$BUILD/findings/$t.row"
  done
else
  # At most $PARALLEL campaigns at once; each line as its campaign ends, the table at the end.
  running=0
  for t in "${TARGETS[@]}"; do
    if [ "$running" -ge "$PARALLEL" ]; then
      wait -n
      running=$((running - 1))
    fi
    ( campaign "$t"; cat "$BUILD/findings/$t.row" ) &
    running=$((running + 1))
  done
  wait
  echo "$HEADER"
  for t in "${TARGETS[@]}"; do cat "$BUILD/findings/$t.row"; done
fi
for t in "${TARGETS[@]}"; do
  if [ "$(cat "$BUILD/findings/$t.rc" 2>/dev/null || echo 1)" != 0 ]; then failed=1; fi
done
exit $failed
