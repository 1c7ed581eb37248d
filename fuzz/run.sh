#!/usr/bin/env bash
# Runs fuzz programs of the fuzz build, each for a bounded time, and prints their final
# libFuzzer stats. Called by `make fuzz`; every bound comes from there.
#
#   fuzz/run.sh BUILD_DIR SECONDS MAX_LEN RSS_LIMIT_MB TIMEOUT PARALLEL TARGET...
#
# New inputs the fuzzer finds go to BUILD_DIR/fuzz-corpus/<target> (the checked-in
# fuzz/corpus/<target> is only read); crashes, hangs and sanitizer reports leave their input
# in BUILD_DIR/fuzz-findings/<target>/ and the log in BUILD_DIR/fuzz-logs/<target>.log.
# Exit status 1 when any target found something.
set -euo pipefail

build=$(cd "$1" && pwd)
seconds=$2
max_len=$3
rss_limit=$4
timeout=$5
parallel=$6
shift 6
root=$(cd "$(dirname "$0")" && pwd)

run_one() {
  local t=$1
  local work="$build/fuzz-corpus/$t" findings="$build/fuzz-findings/$t" log="$build/fuzz-logs/$t.log"
  mkdir -p "$work" "$findings" "$(dirname "$log")"
  local cmd=("$build/fuzz/fuzz_$t" -max_total_time="$seconds" -rss_limit_mb="$rss_limit" -timeout="$timeout"
    -max_len="$max_len" -dict="$root/fuzz.dict" -print_final_stats=1 -artifact_prefix="$findings/"
    "$work" "$root/corpus/$t")
  echo "${cmd[*]}" >"$log"
  # The run stops by itself at -max_total_time; the outer limit only guards against a stuck process.
  local status=0
  ASAN_OPTIONS=detect_stack_use_after_return=1:detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    timeout --kill-after=30 $((seconds + 120)) "${cmd[@]}" >>"$log" 2>&1 || status=$?
  echo "$status" >"$log.status"
}
export -f run_one
export build seconds max_len rss_limit timeout root

printf '%s\n' "$@" | xargs -P "$parallel" -I{} bash -c 'run_one {}'

failed=0
for t in "$@"; do
  log="$build/fuzz-logs/$t.log"
  status=$(cat "$log.status")
  echo "== $t (exit $status)"
  head -n 1 "$log"
  grep -E '^(Done [0-9]+ runs|stat::)' "$log" || true
  if [ "$status" != 0 ]; then
    failed=1
    grep -E 'ERROR: |SUMMARY: |fuzz check failed|Test unit written' "$log" | head -n 8 || true
  fi
done
if [ "$failed" != 0 ]; then
  echo "fuzz: findings above (inputs in $build/fuzz-findings, logs in $build/fuzz-logs)"
  exit 1
fi
echo "fuzz: $# targets, $seconds s each, no crash, hang or sanitizer report"
