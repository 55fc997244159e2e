#!/usr/bin/env bash
# Runs the desktop and end-to-end tests ROUNDS times in a row under `ctest -j2`
# with a processor hog beside them, to find the tests that fail now and then on
# a loaded machine before they fail someone's submission. Every round's failures
# are listed at the end; exits 1 if any round failed.
#
#   scripts/test-repeat.sh BUILD_DIR ROUNDS TEST_REGEX
set -euo pipefail

build_dir=$1
rounds=$2
tests=$3
log_dir=$(mktemp -d "${TMPDIR:-/tmp}/corvane-repeat.XXXXXX")

# One busy process: with ctest's two jobs, three runnable processes on two cores.
( trap 'exit 0' TERM; while :; do :; done ) &
hog=$!
trap 'kill "$hog" 2>/dev/null || true' EXIT

failed_rounds=0
for round in $(seq 1 "$rounds"); do
  log="$log_dir/round-$round.log"
  started=$(date +%s)
  if (cd "$build_dir" && ctest -R "$tests" -j2 --output-on-failure) >"$log" 2>&1; then
    echo "round $round: passed ($(( $(date +%s) - started )) s)"
  else
    failed_rounds=$((failed_rounds + 1))
    echo "round $round: FAILED ($(( $(date +%s) - started )) s), log: $log"
    grep -E '^\s+[0-9]+ - .*\((Failed|Timeout|Exception|SEGFAULT|Subprocess aborted)\)' "$log" || true
  fi
done

echo "$((rounds - failed_rounds)) passed, $failed_rounds failed"
[ "$failed_rounds" -eq 0 ]
