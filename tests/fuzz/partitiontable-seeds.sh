#!/usr/bin/env bash
# Writes the partition-table fuzz target's seed corpus into the directory
# given: disks partitioned by sfdisk and fdisk and a volume formatted by
# mkntfs, each in the target's input form (partitiontable_fuzz.cc): a byte
# for the sector size, seven for the gap, then the disk's first and last
# sectors, which hold its tables.
set -euo pipefail
out=$1
PATH=$PATH:/usr/sbin:/sbin
for tool in sfdisk fdisk mkntfs truncate; do
    command -v "$tool" >/dev/null || { echo "$0: $tool not found (Debian packages fdisk, ntfs-3g)" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"

# The 8-byte header: sector-size flag, then the gap in 7 little-endian bytes.
header() {
    local flag=$1 gap=$2 byte
    printf "\\$(printf %03o "$flag")"
    for _ in 1 2 3 4 5 6 7; do
        byte=$((gap & 255))
        printf "\\$(printf %03o "$byte")"
        gap=$((gap >> 8))
    done
}

# seed NAME DISK FLAG EDGE: the disk's first and last EDGE bytes.
seed() {
    local name=$1 disk=$2 flag=$3 edge=$4 size
    size=$(stat -c %s "$disk")
    { header "$flag" $((size - 2 * edge)); head -c "$edge" "$disk"; tail -c "$edge" "$disk"; } >"$out/$name"
}

disk=$work/disk
new() { rm -f "$disk"; truncate -s "$1" "$disk"; }
partition() { printf '%s' "$1" | sfdisk -q --no-reread --no-tell-kernel "$disk" >/dev/null 2>&1; }

new 64K
partition $'label: dos\n1 : start=1, size=8, type=7\n2 : start=9, size=100, type=5\n5 : start=10, size=4, type=83\n6 : start=16, size=4, type=7\n7 : start=24, size=8, type=7\n'
seed mbr-logical "$disk" 0 16384

new 256K
partition $'label: gpt\nfirst-lba: 34\n1 : start=34, size=40, type=U\n2 : start=74, size=40, type=E3C9E316-0B5C-4DB8-817D-F92DF00215AE\n4 : start=114, size=200, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\n'
seed gpt-small "$disk" 0 $((34 * 512))

new 8M
partition $'label: gpt\n,2M,U\n,1M,E3C9E316-0B5C-4DB8-817D-F92DF00215AE\n,,EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\n'
seed gpt-8m "$disk" 0 $((34 * 512))

new 64M
printf 'g\nn\n\n\n+8M\nt\n1\nn\n\n\n\nw\n' | fdisk -b 4096 "$disk" >/dev/null 2>&1
seed gpt-4096 "$disk" 1 $((6 * 4096))

new 16M
mkntfs -F -f -q "$disk" >/dev/null 2>&1
seed ntfs "$disk" 0 8192
