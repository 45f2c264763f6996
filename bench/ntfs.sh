#!/usr/bin/env bash
# The Linux program on a real NTFS volume, as a user reports on a mounted
# Windows disk: an image made by mkntfs and mounted with ntfs-3g (FUSE),
# holding Windows/System32 with 3,000 entries and System32/drivers, in the
# case Windows gives them. Prints, for a whole run with windir written in
# several cases, the stat, open and directory-read calls it makes (counted
# by strace: all of them, and those on the volume) and its median time next
# to two bare listings of System32: a loop that only counts the entries, the
# floor of any enumeration, and one that prints every name, which is
# heavier. Figures only; no thresholds.
# Needs root (or FUSE for the user), ntfs-3g and strace.
set -euo pipefail
cd "$(dirname "$0")/.."
export PATH=$PATH:/usr/sbin:/sbin  # mkntfs, for a user whose PATH lacks them
build=${BUILD:-build/linux}
rounds=${ROUNDS:-21}
kestrane=$(realpath "$build/kestrane")
listdir=$(realpath "$build/bench/listdir")
fixtures=$(realpath "$build/fixtures/pe")

work=$(mktemp -d)
mount=$work/volume
cleanup() {
    if mountpoint -q "$mount"; then fusermount -u "$mount" 2>/dev/null || umount "$mount"; fi
    rm -rf "$work"
}
trap cleanup EXIT

truncate -s 64M "$work/image"
mkntfs -F -f -q "$work/image" 2> "$work/mkntfs.log" || { cat "$work/mkntfs.log" >&2; exit 1; }
mkdir "$mount"
ntfs-3g -o loop "$work/image" "$mount"

source bench/windows-tree.sh
make_windows_tree "$mount" "$fixtures"
system=$mount/Windows/System32
echo "ntfs-3g volume: System32 holds $(ls -f "$system" | grep -vcx '\.\|\.\.') entries"

# strace -c-like count of the calls the issue names, from a trace.
count_calls() {  # trace-file
    grep -E '^[0-9]+ +(open|openat|stat|lstat|fstat|newfstatat|statx|getdents64)\(' "$1" | wc -l
}
count_on_volume() {  # trace-file
    grep -E '^[0-9]+ +(open|openat|stat|lstat|fstat|newfstatat|statx|getdents64)\(' "$1" | grep -c "$mount" || true
}

printf '%-34s %6s %10s\n' "run (windir)" "calls" "on volume"
for windir in "$mount/Windows" "$mount/WINDOWS" "$mount/windows" "Windows"; do
    trace=$work/trace
    (cd "$mount" && strace -f -y -o "$trace" -e trace=open,openat,stat,lstat,fstat,newfstatat,statx,getdents64 \
        -E "windir=$windir" "$kestrane" > "$work/report")
    printf '%-34s %6d %10d\n' "kestrane (windir=${windir/#"$mount"/VOLUME})" "$(count_calls "$trace")" \
        "$(count_on_volume "$trace")"
done
trace_listing() {  # name [listdir's flag]
    strace -f -y -o "$work/trace" -e trace=open,openat,stat,lstat,fstat,newfstatat,statx,getdents64 \
        "$listdir" "${@:2}" "$system" > /dev/null
    printf '%-34s %6d %10d\n' "$1" "$(count_calls "$work/trace")" "$(count_on_volume "$work/trace")"
}
trace_listing "counting loop over System32" -c
trace_listing "printing listing of System32"
echo "target: at most 40 calls for a whole run"
grep -c Version "$work/report" | xargs echo "report lines with a version:"

median_of() {  # line of the figures
    sed -n "$1p" "$work/figures" | awk '{ for (i = 1; i < NF; ++i) if ($i == "median") print $(i + 1) }'
}
echo "time of a whole run; $rounds rounds, alternating (target: at most 1.3x the counting loop)"
for windir in "$mount/Windows" "$mount/WINDOWS"; do
    "$build/bench/procbench" "$rounds" \
        "counting loop over System32" "$listdir" -c "$system" -- \
        "printing listing of System32" "$listdir" "$system" -- \
        "kestrane (windir=${windir/#"$mount"/VOLUME})" "windir=$windir" "$kestrane" | tee "$work/figures"
    awk -v run="$(median_of 3)" -v counting="$(median_of 1)" -v printing="$(median_of 2)" 'BEGIN {
        printf "  kestrane / counting loop %.2fx, kestrane / printing listing %.2fx\n", run / counting, run / printing }'
done
