#!/usr/bin/env bash
# Runs every host test under ctest and prints what matters: the output of failing tests and the
# summary. The full log stays in <build>/ctest.log.
set -uo pipefail
build=${1:?usage: run-tests.sh BUILD_DIR [JOBS]}
jobs=${2:-8}
log="$build/ctest.log"

ctest --test-dir "$build" --output-on-failure -j "$jobs" >"$log" 2>&1
rc=$?
# Drop the per-test start lines and the lines of tests that passed.
grep -v -E '^ +Start +[0-9]+: |^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed +[0-9.]+ sec$|^Internal ctest changing' "$log"
echo "(full test log: $log)"
exit $rc
