#!/usr/bin/env bash
# Builds the version-resource reader's libFuzzer target and runs it for a
# bounded time, from the fixtures' seed corpus:
#   tests/fuzz/run.sh [seconds]      (default 60)
# Prints the run's figures; exits non-zero on any crash, leak, timeout or
# sanitizer report, whose input is kept under the build's artifacts/.
# The build goes to build/fuzz (PEVERSION_FUZZ_BUILD to change), with clang++
# (CXX_FUZZ to change); inputs found are kept in its corpus/ for later runs.
set -euo pipefail

seconds=${1:-60}
if ! [[ $seconds =~ ^[1-9][0-9]*$ ]]; then
    echo "usage: $0 [seconds]" >&2
    exit 2
fi

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${PEVERSION_FUZZ_BUILD:-$root/build/fuzz}

cmake -S "$here" -B "$build" -DCMAKE_CXX_COMPILER="${CXX_FUZZ:-clang++}" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null

mkdir -p "$build/corpus" "$build/artifacts"
log=$build/fuzz.log
status=0
"$build/peversion_fuzz" -max_total_time="$seconds" -max_len=8192 -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$build/artifacts/" \
    "$build/corpus" "$build/seeds" >"$log" 2>&1 || status=$?

runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
per_second=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
elapsed=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log" | tail -n 1)
last=$(grep -E '^#[0-9]+' "$log" | tail -n 1 || true)
echo "peversion_fuzz: ${runs:-?} runs in ${elapsed:-?} s (${per_second:-?} per second)"
echo "last status: ${last:-none}"

if [[ $status -ne 0 ]] || grep -qE 'ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:|SUMMARY: ' "$log"; then
    echo "peversion_fuzz failed (exit status $status); the log is $log:" >&2
    tail -n 40 "$log" >&2
    exit 1
fi
