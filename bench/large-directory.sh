#!/usr/bin/env bash
# A whole run on a System32 of 1,000,000 entries with 200-byte names, plus
# the files the report names (WUDFx*.dll, kernel32.dll, drivers/Wdf01000.sys
# from the PE fixtures). Prints its time and peak memory beside a bare loop
# that only counts the entries and beside a run on an empty System32, the
# memory the large directory adds, and what a run prints under a 64 MiB
# address-space limit. The tree lives on a tmpfs of its own when mount is
# allowed (root), which is fastest to fill and to drop; else under TMPDIR.
# Figures only; no thresholds. Needs build/linux.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build/linux}
rounds=${ROUNDS:-5}
entries=${ENTRIES:-1000000}
kestrane=$(realpath "$build/kestrane")
listdir=$(realpath "$build/bench/listdir")
fixtures=$(realpath "$build/fixtures/pe")

work=$(mktemp -d)
cleanup() {
    if mountpoint -q "$work"; then umount "$work"; fi
    rm -rf "$work"
}
trap cleanup EXIT
mount -t tmpfs -o size=4g,nr_inodes=$((entries + 1000)) kestrane-bench "$work" 2>/dev/null || true

large=$work/large/Windows
system=$large/System32
mkdir -p "$system/drivers" "$work/empty/Windows/System32" "$work/files/Windows"
started=$(date +%s.%N)
"$build/bench/makeentries" "$system" "$entries" 200
cp "$fixtures/kernel32-win7-pe32plus.dll" "$system/kernel32.dll"
cp "$fixtures/typical-pe32plus.dll" "$system/drivers/Wdf01000.sys"
for library in WUDFx WUDFx01011 WUDFx02000 WUDFx02033; do
    cp "$fixtures/typical-pe32plus.dll" "$system/$library.dll"
done
made=$(date +%s.%N)
# The same files without the filler: what the large directory alone adds.
mkdir "$work/files/Windows/System32"
(cd "$system" && cp -r drivers kernel32.dll WUDFx*.dll "$work/files/Windows/System32/")
printf '%d entries with 200-byte names on %s, made in %.1f s; %d rounds, alternating\n' \
    "$("$listdir" -c "$system")" "$(stat -f -c %T "$work")" "$(awk "BEGIN { print $made - $started }")" "$rounds"

figures=$work/figures
count=$(echo "$entries" | sed ':a; s/\B[0-9]\{3\}\>/,&/; ta')
"$build/bench/procbench" "$rounds" \
    "counting readdir loop" "$listdir" -c "$system" -- \
    "kestrane (empty System32)" "windir=$work/empty/Windows" "$kestrane" -- \
    "kestrane (report files only)" "windir=$work/files/Windows" "$kestrane" -- \
    "kestrane ($count entries)" "windir=$large" "$kestrane" | tee "$figures"

peak_of() {  # line of the figures
    sed -n "$1p" "$figures" | awk '{ for (i = 1; i < NF; ++i) if ($i == "RSS") print $(i + 1) }'
}
empty=$(peak_of 2) files=$(peak_of 3) full=$(peak_of 4)
echo "peak RSS the large directory adds (target: at most 1024 KiB above the empty System32):"
printf '  %s entries - empty System32     %+8d KiB\n' "$count" $((full - empty))
printf '  %s entries - report files only %+8d KiB\n' "$count" $((full - files))

echo "under ulimit -v 65536 (target: the whole report):"
windir=$large "$kestrane" > "$work/report-unlimited"
status=0
# The braces take the shell's own note of a child killed by a signal.
{ (ulimit -v 65536 && windir=$large exec "$kestrane") > "$work/report-limited" 2> "$work/errors-limited"; } \
    2>/dev/null || status=$?
closing='^\\-+/$'
printf '  exit status %d, %d bytes on standard output, %d of %d closing frame lines, %s\n' "$status" \
    "$(wc -c < "$work/report-limited")" "$(grep -cE "$closing" "$work/report-limited" || true)" \
    "$(grep -cE "$closing" "$work/report-unlimited" || true)" \
    "$(cmp -s "$work/report-limited" "$work/report-unlimited" && echo "the same report as without the limit" \
        || echo "not the report printed without the limit")"
if [ -s "$work/errors-limited" ]; then sed 's/^/  stderr: /' "$work/errors-limited" | head -3; fi
