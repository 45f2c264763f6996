#!/usr/bin/env bash
# Prints Kestrane's figures: enumeration of a large system directory against
# the commands a user would use instead, peak memory against a one-line
# program, the version read of a 64 MiB driver, and the Windows program's
# size and imports. Needs build/linux (and build/windows-x86 for the last).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build/linux}
rounds=${ROUNDS:-21}
kestrane=$build/kestrane
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

system=$work/Windows/system32
mkdir -p "$system"
(cd "$system" && seq -f 'file%06g.dat' 1 99990 | xargs touch && for i in 0 1 2 3 4 5 6 7 8 9; do touch "WUDFx0100$i.dll"; done)
echo "enumeration: $(ls -f "$system" | wc -l) entries, $(ls "$system" | grep -c WUDFx) libraries; $rounds rounds, alternating"
windir=$work/Windows "$build/bench/procbench" "$rounds" \
    "ls -f DIR" ls -f "$system" -- \
    "kestrane" env "windir=$work/Windows" "$kestrane" -- \
    "find -iname 'wudfx*.dll'" find "$system" -maxdepth 1 -iname 'wudfx*.dll'
echo "target: kestrane within 1.25x ls -f"

echo "peak memory of a whole run (target: within 10 % of a one-line C++ program)"
"$build/bench/procbench" "$rounds" \
    "one-line C++ program" "$build/bench/oneline" -- \
    "kestrane (empty tree)" env "windir=$work/none" "$kestrane" -- \
    "kestrane (100,000 entries)" env "windir=$work/Windows" "$kestrane"

fixture=$build/fixtures/pe/typical-pe32plus.dll
if [ -f "$fixture" ]; then
    echo "version read of a whole run: a PE32+ runtime padded to 64 MiB (target: under 64 KiB read)"
    for size in small large; do
        mkdir -p "$work/$size/Windows/system32/drivers"
        cp "$fixture" "$work/$size/Windows/system32/drivers/Wdf01000.sys"
    done
    truncate -s 64M "$work/large/Windows/system32/drivers/Wdf01000.sys"
    "$build/bench/procbench" "$rounds" \
        "head -c 4096 (64 MiB file)" head -c 4096 "$work/large/Windows/system32/drivers/Wdf01000.sys" -- \
        "kestrane (3 KiB runtime)" env "windir=$work/small/Windows" "$kestrane" -- \
        "kestrane (64 MiB runtime)" env "windir=$work/large/Windows" "$kestrane"
    echo "the reader alone:"
    "$build/bench/peversion_bench"
fi

if [ -f build/windows-x86/kestrane.exe ]; then bash bench/windows-exe.sh; fi
