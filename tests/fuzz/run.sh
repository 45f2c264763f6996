#!/usr/bin/env bash
# Builds the libFuzzer targets (the version-resource reader's, the
# partition-table reader's, the signature reader's, the VDI and dynamic VHD
# readers', the chain search's, the image reader's and the WOF reader's) and
# runs each for its share of a bounded time, from its seed corpus:
#   tests/fuzz/run.sh [seconds]      (default 60, split between them)
# Prints each run's figures; exits non-zero on any crash, leak, timeout or
# sanitizer report, whose input is kept under the build's artifacts/.
# The build goes to build/fuzz (PEVERSION_FUZZ_BUILD to change), with clang++
# (CXX_FUZZ to change); inputs found are kept in its corpus/ (the version
# reader's), partitiontable-corpus/, signatures-corpus/, vdicontainer-corpus/,
# vhdcontainer-corpus/, chain-corpus/, image-corpus/ and wof-corpus/ for later
# runs.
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

mkdir -p "$build/artifacts"

# fuzz TARGET SECONDS MAX_LEN CORPUS SEEDS [TIMEOUT [MALLOC_LIMIT_MB]]: runs
# one target and prints its figures; an input that runs longer than TIMEOUT
# seconds (10 by default) or allocates more than MALLOC_LIMIT_MB at once
# (2048 by default, the RSS limit) is a failure.
fuzz() {
    local target=$1 time=$2 max_len=$3 corpus=$4 seeds=$5 timeout=${6:-10} malloc_limit=${7:-2048}
    local log=$build/$target.log status=0
    mkdir -p "$corpus"
    "$build/$target" -max_total_time="$time" -max_len="$max_len" -timeout="$timeout" -rss_limit_mb=2048 \
        -malloc_limit_mb="$malloc_limit" \
        -print_final_stats=1 -artifact_prefix="$build/artifacts/" \
        "$corpus" "$seeds" >"$log" 2>&1 || status=$?

    local runs per_second elapsed last
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    per_second=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
    elapsed=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log" | tail -n 1)
    last=$(grep -E '^#[0-9]+' "$log" | tail -n 1 || true)
    echo "$target: ${runs:-?} runs in ${elapsed:-?} s (${per_second:-?} per second)"
    echo "last status: ${last:-none}"

    if [[ $status -ne 0 ]] || grep -qE 'ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:|SUMMARY: ' "$log"; then
        echo "$target failed (exit status $status); the log is $log:" >&2
        tail -n 40 "$log" >&2
        return 1
    fi
}

# A fifth each for the partition table, the image reader and the WOF reader,
# a tenth each for the VDI reader, the dynamic VHD reader, the signatures and
# the chain search: the version reader, the largest, gets the seconds left
# over.
table_seconds=$((seconds / 5))
vdi_seconds=$((seconds / 10))
vhd_seconds=$((seconds / 10))
image_seconds=$((seconds / 5))
wof_seconds=$((seconds / 5))
signature_seconds=$((seconds / 10))
[[ $signature_seconds -ge 1 ]] || signature_seconds=1
chain_seconds=$((seconds / 10))
[[ $chain_seconds -ge 1 ]] || chain_seconds=1
version_seconds=$((seconds - table_seconds - vdi_seconds - vhd_seconds - image_seconds - wof_seconds - signature_seconds -
    chain_seconds))
[[ $version_seconds -ge 1 ]] || version_seconds=1
[[ $table_seconds -ge 1 ]] || table_seconds=1
[[ $vdi_seconds -ge 1 ]] || vdi_seconds=1
[[ $vhd_seconds -ge 1 ]] || vhd_seconds=1
[[ $image_seconds -ge 1 ]] || image_seconds=1
[[ $wof_seconds -ge 1 ]] || wof_seconds=1
# The image reader's inputs are whole images, as large as its largest seed.
# A run of it may wait for its readers up to the image time limit (8 s), so
# its timeout lies well above that. Its readers are forks of it, where
# libFuzzer's check of each allocation would write a false finding
# (image_fuzz.cc): its limit is set above the largest allocation the
# sanitizer makes at all (1 TiB), beyond which the sanitizer's own report
# ends the run. The RSS limit still holds.
image_max_len=$(stat -c %s "$build"/image-seeds/* | sort -n | tail -n 1)
status=0
fuzz peversion_fuzz "$version_seconds" 8192 "$build/corpus" "$build/seeds" || status=1
fuzz partitiontable_fuzz "$table_seconds" 65536 "$build/partitiontable-corpus" "$build/partitiontable-seeds" || status=1
fuzz signatures_fuzz "$signature_seconds" 65536 "$build/signatures-corpus" "$build/partitiontable-seeds" || status=1
fuzz vdicontainer_fuzz "$vdi_seconds" 65536 "$build/vdicontainer-corpus" "$build/vdicontainer-seeds" || status=1
fuzz vhdcontainer_fuzz "$vhd_seconds" 65536 "$build/vhdcontainer-corpus" "$build/vhdcontainer-seeds" || status=1
fuzz chain_fuzz "$chain_seconds" 400000 "$build/chain-corpus" "$build/chain-seeds" || status=1
fuzz image_fuzz "$image_seconds" "$image_max_len" "$build/image-corpus" "$build/image-seeds" 20 1048577 || status=1
fuzz wof_fuzz "$wof_seconds" 262144 "$build/wof-corpus" "$build/wof-seeds" || status=1
fuzz url_fuzz "$signature_seconds" 65536 "$build/url-corpus" "$build/url-seeds" || status=1
exit $status
