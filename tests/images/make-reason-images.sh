#!/usr/bin/env bash
# Makes the images that the program does not read, or reads with a choice
# to tell, for the tests of its lines on standard error, with the real
# tools alone (mkntfs and ntfs-3g, sfdisk, mkfs.ext4, cryptsetup,
# genisoimage, qemu-img, wimlib-imagex), but for the BitLocker and ReFS boot
# sectors, which no Linux tool writes: their signature is written over an
# mkntfs volume's.
#
#     tests/images/make-reason-images.sh DLL OUTDIR
#
# DLL is a PE file with a version resource; in OUTDIR:
#   tree/Windows      an installation: System32/WUDFx02000.dll and
#                     System32/drivers/Wdf01000.sys, both DLL
#   windows.ntfs      a bare NTFS volume holding tree
#   empty.ntfs        a bare NTFS volume holding nothing
#   two.img           MBR: 1 and 2 both windows.ntfs
#   refs.img          MBR: 1 windows.ntfs, 2 a ReFS boot sector
#   bitlocker.ntfs    windows.ntfs with a BitLocker boot sector
#   dynamic.img       MBR: 1 of type 0x42 (a dynamic disk's LDM partition)
#   spaces.img        GPT: 1 a Storage Spaces partition
#   luks.img          a LUKS2 volume
#   ext4.img          an ext4 file system
#   setup.iso         an ISO 9660 image of tree
#   windows.qcow2     windows.ntfs as QCOW2
#   flat.vmdk         windows.ntfs as a monolithic flat VMDK, its extent
#                     flat-flat.vmdk removed
#   twice.wim         tree captured twice: images 1 and 2 both hold Windows
# Exits non-zero, saying what, when a tool is missing or fails.
set -euo pipefail
export PATH=$PATH:/usr/sbin:/sbin

[ $# -eq 2 ] || { echo "usage: $0 DLL OUTDIR" >&2; exit 2; }
dll=$1
out=$2
for tool in mkntfs ntfs-3g sfdisk mkfs.ext4 cryptsetup genisoimage qemu-img wimlib-imagex; do
    command -v "$tool" >/dev/null || { echo "make-reason-images.sh: missing $tool"; exit 1; }
done
mkdir -p "$out"
cd "$out"
mnt=$(mktemp -d "$PWD/mnt.XXXXXX")
trap 'fusermount -u -q "$mnt" 2>/dev/null || umount "$mnt" 2>/dev/null || true; rmdir "$mnt" 2>/dev/null || true' EXIT

mkdir -p tree/Windows/System32/drivers
cp "$dll" tree/Windows/System32/WUDFx02000.dll
cp "$dll" tree/Windows/System32/drivers/Wdf01000.sys

volume() {  # volume FILE: a 16 MiB NTFS volume
    truncate -s 16M "$1"
    mkntfs -F -f -q "$1" >/dev/null 2>&1
}
volume empty.ntfs
volume windows.ntfs
ntfs-3g "$PWD/windows.ntfs" "$mnt"
cp -r tree/Windows "$mnt/"
fusermount -u "$mnt" 2>/dev/null || umount "$mnt"

# Partitions of 16 MiB, one after another from 1 MiB on.
disk() {  # disk FILE LABEL TYPE1 TYPE2...
    local file=$1 label=$2
    shift 2
    truncate -s $((2 + 16 * $#))M "$file"
    local table="label: $label"$'\n'
    for type in "$@"; do table+="size=16MiB, type=$type"$'\n'; done
    sfdisk -q "$file" <<<"$table" >/dev/null
}
place() {  # place DISK N VOLUME: the volume in partition N
    dd if="$3" of="$1" bs=1M seek=$((1 + 16 * ($2 - 1))) conv=notrunc status=none
}
disk two.img dos 7 7
place two.img 1 windows.ntfs
place two.img 2 windows.ntfs

cp empty.ntfs refs.ntfs
printf 'ReFS\0\0\0\0' | dd of=refs.ntfs bs=1 seek=3 conv=notrunc status=none
disk refs.img dos 7 7
place refs.img 1 windows.ntfs
place refs.img 2 refs.ntfs
rm refs.ntfs

cp windows.ntfs bitlocker.ntfs
printf -- '-FVE-FS-' | dd of=bitlocker.ntfs bs=1 seek=3 conv=notrunc status=none

disk dynamic.img dos 42
disk spaces.img gpt E75CAF8F-F680-4CEE-AFA3-B001E56EFC2D

truncate -s 20M luks.img
printf 'key' >key
cryptsetup luksFormat -q --type luks2 --pbkdf pbkdf2 --pbkdf-force-iterations 1000 --key-file key luks.img
rm key

truncate -s 8M ext4.img
mkfs.ext4 -q -F ext4.img

genisoimage -quiet -o setup.iso tree

qemu-img convert -f raw -O qcow2 windows.ntfs windows.qcow2
qemu-img convert -f raw -O vmdk -o subformat=monolithicFlat windows.ntfs flat.vmdk
rm flat-flat.vmdk

wimlib-imagex capture tree twice.wim one >/dev/null
wimlib-imagex append tree twice.wim two >/dev/null
