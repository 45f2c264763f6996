#!/usr/bin/env bash
# The Linux program on a real NTFS volume, as a user reports on a mounted
# Windows disk: an image made by mkntfs and mounted with ntfs-3g (FUSE),
# holding Windows/System32 with 3,000 entries and System32/drivers, in the
# case Windows gives them. Prints, for a whole run with windir written in
# several cases, the stat, open and directory-read calls it makes (counted
# by strace: all of them, and those on the volume) and its median time next
# to a bare listing of System32. Figures only; no thresholds.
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
mkntfs -F -f -q "$work/image"
mkdir "$mount"
ntfs-3g -o loop "$work/image" "$mount"

system=$mount/Windows/System32
mkdir -p "$system/drivers"
(cd "$system" && seq -f 'file%04g.dll' 1 2990 | xargs touch && \
    touch WUDFx.dll WUDFx02000.dll WUDFx01011.dll WUDFPlatform.dll)
cp "$fixtures/kernel32-win7-pe32plus.dll" "$system/kernel32.dll"
cp "$fixtures/typical-pe32plus.dll" "$system/drivers/Wdf01000.sys"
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
strace -f -y -o "$work/trace" -e trace=open,openat,stat,lstat,fstat,newfstatat,statx,getdents64 \
    "$listdir" "$system" > /dev/null
printf '%-34s %6d %10d\n' "bare listing of System32" "$(count_calls "$work/trace")" "$(count_on_volume "$work/trace")"
echo "target: at most 40 calls for a whole run"
grep -c Version "$work/report" | xargs echo "report lines with a version:"

# windir is set for procbench itself: an env in front would cost a second exec.
echo "time of a whole run; $rounds rounds, alternating (target: within 1.5x the bare listing)"
for windir in "$mount/Windows" "$mount/WINDOWS"; do
    windir=$windir "$build/bench/procbench" "$rounds" \
        "bare listing of System32" "$listdir" "$system" -- \
        "kestrane (windir=${windir/#"$mount"/VOLUME})" "$kestrane"
done
