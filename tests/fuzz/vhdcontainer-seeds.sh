#!/usr/bin/env bash
# Writes the VHD fuzz target's seed corpus into the directory given: dynamic
# VHDs that qemu-img wrote, of a small GPT disk that sfdisk partitioned, of
# one with a block of zeros between blocks of data, and of a disk never
# written, and the second made a differencing disk (its footers' disk type
# 4, their checksums mended: no tool makes one), each in the target's input
# form
# (vhdcontainer_fuzz.cc): a byte whose lowest bit says the body ends with
# the trailing footer, seven for the gap, then the image's first 16 KiB
# (its footer's copy, dynamic header and block table) and its last 512
# bytes; the gap stands for the rest of the image. Each is written a second
# time without its trailing footer, to be read through the copy.
set -euo pipefail
out=$1
PATH=$PATH:/usr/sbin:/sbin
for tool in qemu-img sfdisk truncate python3; do
    command -v "$tool" >/dev/null || { echo "$0: $tool not found (Debian packages qemu-utils, fdisk, python3)" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"

# The 8-byte header: the flag byte, then the gap in 7 little-endian bytes.
header() {
    local flag=$1 gap=$2 byte
    printf "\\$(printf %03o "$flag")"
    for _ in 1 2 3 4 5 6 7; do
        byte=$((gap & 255))
        printf "\\$(printf %03o "$byte")"
        gap=$((gap >> 8))
    done
}

# seed NAME IMAGE: the image's first 16 KiB, the gap and its trailing
# footer; NAME-copy the same less the footer.
seed() {
    local name=$1 image=$2 edge=16384 size
    size=$(stat -c %s "$image")
    if ((size <= edge + 512)); then
        # Small enough to be whole.
        { header 1 0; cat "$image"; } >"$out/$name"
        { header 0 0; head -c $((size - 512)) "$image"; } >"$out/$name-copy"
        return
    fi
    { header 1 $((size - edge - 512)); head -c "$edge" "$image"; tail -c 512 "$image"; } >"$out/$name"
    { header 0 $((size - edge - 512)); head -c "$edge" "$image"; } >"$out/$name-copy"
}

truncate -s 5M "$work/gpt.raw"
printf 'label: gpt\n,1M,U\n,,EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\n' | sfdisk -q --no-reread --no-tell-kernel "$work/gpt.raw" >/dev/null 2>&1
# Data in blocks 0 and 2, zeros in block 1, half a block at the end.
{ head -c 2097152 /dev/zero | tr '\0' 'a'; head -c 2097152 /dev/zero; head -c 3145728 /dev/zero | tr '\0' 'b'; } >"$work/holes.raw"
for disk in gpt holes; do
    qemu-img convert -f raw -O vpc -o subformat=dynamic,force_size=on "$work/$disk.raw" "$work/$disk.vhd"
    seed "$disk" "$work/$disk.vhd"
done
qemu-img create -q -f vpc -o subformat=dynamic,force_size=on "$work/empty.vhd" 64M
seed empty "$work/empty.vhd"
python3 - "$work/holes.vhd" "$work/differencing.vhd" <<'END'
import sys
image = bytearray(open(sys.argv[1], 'rb').read())
for at in (0, len(image) - 512):
    image[at + 60:at + 64] = (4).to_bytes(4, 'big')
    total = sum(image[at:at + 64]) + sum(image[at + 68:at + 512])
    image[at + 64:at + 68] = (~total & 0xFFFFFFFF).to_bytes(4, 'big')
open(sys.argv[2], 'wb').write(image)
END
seed differencing "$work/differencing.vhd"
