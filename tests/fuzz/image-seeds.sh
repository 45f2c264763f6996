#!/usr/bin/env bash
# Writes the image fuzz target's seed corpus into the directory given, from
# the PE fixtures in the directory given second: a small NTFS volume made by
# mkntfs and filled through an ntfs-3g mount with a tiny Windows tree
#   Windows/System32/WUDFx02000.dll          (empty, as the report needs only its name)
#   Windows/System32/kernel32.dll            (kernel32-win7-pe32plus.dll)
#   Windows/System32/drivers/Wdf01000.sys    (typical-pe32plus.dll)
# a GPT disk that holds it as its second partition, after a small first one
# that holds no NTFS, that disk as qemu-img writes it in its other formats
# (qcow2, compressed qcow2, VHDX, dynamic VHD, stream-optimised VMDK) and as
# ewfacquire writes it (E01), and WIMs that wimlib-imagex captured of the
# tree (two images; and one solid). Where ntfs-3g cannot mount (no FUSE),
# the volume and the disks hold a bare file system and this says so.
#   tests/fuzz/image-seeds.sh OUT PE_FIXTURE_DIR
set -euo pipefail
out=$1
fixtures=$2
PATH=$PATH:/usr/sbin:/sbin
for tool in mkntfs ntfs-3g sfdisk qemu-img wimlib-imagex ewfacquire truncate; do
    command -v "$tool" >/dev/null ||
        { echo "$0: $tool not found (Debian packages ntfs-3g, fdisk, qemu-utils, wimtools, ewf-tools)" >&2; exit 1; }
done
for fixture in typical-pe32plus.dll kernel32-win7-pe32plus.dll; do
    [[ -f $fixtures/$fixture ]] || { echo "$0: $fixtures/$fixture not found" >&2; exit 1; }
done
work=$(mktemp -d)
mounted=
cleanup() {
    if [[ -n $mounted ]]; then
        fusermount -u -q "$mounted" 2>/dev/null || umount "$mounted" 2>/dev/null || umount -l "$mounted" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$out"

# The tree, as a plain directory: what the WIMs capture and the volume holds.
tree=$work/tree
mkdir -p "$tree/Windows/System32/drivers"
: >"$tree/Windows/System32/WUDFx02000.dll"
cp "$fixtures/kernel32-win7-pe32plus.dll" "$tree/Windows/System32/kernel32.dll"
cp "$fixtures/typical-pe32plus.dll" "$tree/Windows/System32/drivers/Wdf01000.sys"

# The volume: the smallest mkntfs makes is a little over 1 MiB.
volume=$work/ntfs.img
truncate -s 1028K "$volume"
mkntfs -F -f -q -p 0 -H 0 -S 0 -L seed "$volume" >/dev/null 2>&1
mkdir "$work/mnt"
if [[ -r /dev/fuse && -w /dev/fuse ]] && ntfs-3g -o loop "$volume" "$work/mnt" 2>/dev/null; then
    mounted=$work/mnt
    cp -r "$tree/Windows" "$work/mnt/"
    sync
    fusermount -u "$work/mnt" 2>/dev/null || umount "$work/mnt"
    mounted=
else
    echo "$0: ntfs-3g cannot mount here (no FUSE): the NTFS seeds hold a bare volume, without the Windows tree" >&2
fi
cp "$volume" "$out/ntfs.img"

# The disk: partition 1 a few sectors of no file system, partition 2 the
# volume, with no alignment gap, so that the disk stays little larger.
sectors=$(( $(stat -c %s "$volume") / 512 ))
disk=$work/gpt.img
truncate -s $(( (34 + 8 + sectors + 33) * 512 )) "$disk"
printf 'label: gpt\nfirst-lba: 34\n1 : start=34, size=8, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B\n2 : start=42, size=%s, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\n' "$sectors" |
    sfdisk -q --no-reread --no-tell-kernel "$disk" >/dev/null
dd if="$volume" of="$disk" bs=512 seek=42 conv=notrunc status=none
cp "$disk" "$out/gpt.img"

qemu-img convert -q -f raw -O qcow2 -o cluster_size=4096 "$disk" "$out/gpt.qcow2"
qemu-img convert -q -c -f raw -O qcow2 -o cluster_size=4096 "$disk" "$out/gpt-compressed.qcow2"
qemu-img convert -q -f raw -O vhdx -o block_size=1M,log_size=1M "$disk" "$out/gpt.vhdx"
qemu-img convert -q -f raw -O vpc -o subformat=dynamic,force_size=on "$disk" "$out/gpt.vhd"
qemu-img convert -q -f raw -O vmdk -o subformat=streamOptimized "$disk" "$out/gpt.vmdk"
ewfacquire -u -q -t "$work/gpt" -c deflate:best -b 16 "$disk" >/dev/null 2>&1
cp "$work/gpt.E01" "$out/gpt.E01"

wimlib-imagex capture "$tree" "$work/tree.wim" first --no-acls >/dev/null
wimlib-imagex append "$tree" "$work/tree.wim" second --no-acls >/dev/null
cp "$work/tree.wim" "$out/two-images.wim"
wimlib-imagex capture "$tree" "$out/solid.esd" --solid --no-acls >/dev/null
