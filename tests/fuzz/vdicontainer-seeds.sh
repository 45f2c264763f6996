#!/usr/bin/env bash
# Writes the VDI fuzz target's seed corpus into the directory given: VDIs
# that qemu-img wrote, dynamic and fixed, of a small GPT disk that sfdisk
# partitioned and of one with a block of zeros between blocks of data, each
# in the target's input form (vdicontainer_fuzz.cc): a byte kept for later
# use, seven for the gap, then the image's first 16 KiB (its header and
# block map); the gap stands for the rest of the image.
set -euo pipefail
out=$1
PATH=$PATH:/usr/sbin:/sbin
for tool in qemu-img sfdisk truncate; do
    command -v "$tool" >/dev/null || { echo "$0: $tool not found (Debian packages qemu-utils, fdisk)" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"

# The 8-byte header: a zero byte, then the gap in 7 little-endian bytes.
header() {
    local gap=$1 byte
    printf '\000'
    for _ in 1 2 3 4 5 6 7; do
        byte=$((gap & 255))
        printf "\\$(printf %03o "$byte")"
        gap=$((gap >> 8))
    done
}

# seed NAME IMAGE: the image's first 16 KiB and its size.
seed() {
    local name=$1 image=$2 edge=16384 size
    size=$(stat -c %s "$image")
    { header $((size - edge)); head -c "$edge" "$image"; } >"$out/$name"
}

truncate -s 3M "$work/gpt.raw"
printf 'label: gpt\n,1M,U\n,,EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\n' | sfdisk -q --no-reread --no-tell-kernel "$work/gpt.raw" >/dev/null 2>&1
# Data in blocks 0 and 2, zeros in block 1, half a block at the end.
{ head -c 1048576 /dev/zero | tr '\0' 'a'; head -c 1048576 /dev/zero; head -c 1572864 /dev/zero | tr '\0' 'b'; } >"$work/holes.raw"
for disk in gpt holes; do
    qemu-img convert -f raw -O vdi "$work/$disk.raw" "$work/$disk-dynamic.vdi"
    qemu-img convert -f raw -O vdi -o static=on "$work/$disk.raw" "$work/$disk-fixed.vdi"
    seed "$disk-dynamic" "$work/$disk-dynamic.vdi"
    seed "$disk-fixed" "$work/$disk-fixed.vdi"
done
