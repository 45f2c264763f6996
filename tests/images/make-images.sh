#!/usr/bin/env bash
# Makes Windows images of every form the Linux program reads, from TREE, a
# directory laid out as a Windows installation (TREE/Windows/System32/...),
# with the real tools alone: mkntfs and ntfs-3g, sfdisk, qemu-img, ewfacquire
# and wimlib-imagex.
#
#     tests/images/make-images.sh TREE OUTDIR
#
# In OUTDIR, where the Windows directory is (the partition number or the WIM
# image index that holds it, as the image's own table numbers them):
#   volume.ntfs       a bare NTFS volume holding TREE                      1
#   mbr.img           MBR: 1 an NTFS "System Reserved" volume without
#                     Windows, 2 the Windows volume                        2
#   mbr-logical.img   MBR: 1 an unformatted primary, 2 an extended one
#                     holding 5 "System Reserved" and 6 the Windows volume 6
#   gpt.img           GPT: 1 an EFI system partition holding random bytes
#                     (no file system), 2 the Windows volume (basic data)  2
#   fixed.vhd         mbr.img as a fixed VHD                               2
#   dynamic.vhd       gpt.img as a dynamic VHD                             2
#   disk.vhdx         gpt.img as a dynamic VHDX                            2
#   sparse.vmdk       mbr.img as a monolithic sparse VMDK                  2
#   stream.vmdk       gpt.img as a stream-optimised VMDK                   2
#   disk.qcow2        gpt.img as QCOW2                                     2
#   compressed.qcow2  gpt.img as QCOW2 with compressed clusters (the
#                     random bytes stay uncompressed)                      2
#   disk.E01, .E02... gpt.img as EWF (EnCase 6), deflate, 1 MiB segments   2
#   install.wim       LZX: image 1 a tree without Windows, image 2 TREE    2
#   install-xpress.wim  the same, XPRESS                                   2
#   install.esd       the same, solid LZMS                                 2
#
# The volume is 16 MiB, more when TREE needs it. Exits non-zero, saying
# what, when a tool is missing or fails.
set -euo pipefail

usage() {
    echo "usage: $0 TREE OUTDIR" >&2
    exit 2
}
[ $# -eq 2 ] || usage
tree=$1
out=$2
[ -d "$tree" ] || { echo "make-images.sh: $tree is not a directory" >&2; exit 2; }
mkdir -p "$out"
tree=$(cd "$tree" && pwd)
out=$(cd "$out" && pwd)

# mkntfs and sfdisk live in /usr/sbin, which a user's PATH may lack.
PATH=$PATH:/usr/sbin:/sbin

missing=()
for tool_package in mkntfs:ntfs-3g ntfs-3g:ntfs-3g sfdisk:fdisk qemu-img:qemu-utils ewfacquire:ewf-tools \
                    wimlib-imagex:wimtools; do
    tool=${tool_package%%:*}
    command -v "$tool" >/dev/null || missing+=("$tool (Debian package ${tool_package#*:})")
done
if [ ! -r /dev/fuse ] || [ ! -w /dev/fuse ]; then
    missing+=("/dev/fuse (FUSE, with read and write access to it)")
fi
fusermount=$(command -v fusermount || command -v fusermount3 || true)
if [ -z "$fusermount" ] && [ "$(id -u)" -ne 0 ]; then
    missing+=("fusermount (Debian package fuse3), or root, to unmount")
fi
if [ ${#missing[@]} -gt 0 ]; then
    printf 'make-images.sh: missing %s\n' "${missing[@]}" >&2
    exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/kestrane-images-XXXXXX")
mounted=""
ntfs3g_pid=""

unmount() {
    [ -n "$mounted" ] || return 0
    for _ in $(seq 50); do
        mountpoint -q "$mounted" || break
        if [ -n "$fusermount" ]; then "$fusermount" -u -q "$mounted" 2>/dev/null || true; fi
        mountpoint -q "$mounted" && { umount "$mounted" 2>/dev/null || true; }
        mountpoint -q "$mounted" && sleep 0.1
    done
    if mountpoint -q "$mounted"; then
        umount -l "$mounted" 2>/dev/null || { [ -n "$fusermount" ] && "$fusermount" -u -z -q "$mounted"; } || true
    fi
    # ntfs-3g runs in the foreground of its own job: its end is the volume written whole.
    if [ -n "$ntfs3g_pid" ]; then wait "$ntfs3g_pid" || true; fi
    ntfs3g_pid=""
    mountpoint -q "$mounted" && { echo "make-images.sh: cannot unmount $mounted" >&2; return 1; }
    mounted=""
}

cleanup() {
    local status=$?
    unmount || status=1
    rm -rf "$work"
    exit $status
}
trap cleanup EXIT
trap 'exit 130' INT TERM

fail() {
    echo "make-images.sh: $*" >&2
    exit 1
}

# Runs a tool quietly, showing what it said only when it fails.
quietly() {
    local log=$work/log
    "$@" >"$log" 2>&1 || { cat "$log" >&2; fail "$1 failed"; }
}

# make_ntfs FILE MIB LABEL SOURCE: FILE formatted as an NTFS volume of MIB
# mebibytes by mkntfs and filled with SOURCE's contents through ntfs-3g.
make_ntfs() {
    local file=$1 mib=$2 label=$3 source=$4
    rm -f "$file"
    truncate -s "${mib}M" "$file"
    quietly mkntfs -F -Q -f -q -s 512 -p 0 -H 0 -S 0 -L "$label" "$file"
    mounted=$work/mnt
    mkdir -p "$mounted"
    ntfs-3g -o no_detach "$file" "$mounted" >"$work/ntfs-3g.log" 2>&1 &
    ntfs3g_pid=$!
    for _ in $(seq 100); do
        mountpoint -q "$mounted" && break
        kill -0 "$ntfs3g_pid" 2>/dev/null || break
        sleep 0.05
    done
    mountpoint -q "$mounted" || { cat "$work/ntfs-3g.log" >&2; fail "ntfs-3g could not mount $file"; }
    cp -R --preserve=timestamps "$source/." "$mounted/" || fail "copying $source onto $file failed"
    unmount
}

# write_at IMAGE BYTE_OFFSET FILE: FILE's bytes into IMAGE at the offset.
write_at() {
    dd if="$3" of="$1" bs=1M seek="$2" oflag=seek_bytes conv=notrunc,sparse status=none
}

# A System Reserved volume as Windows Setup leaves it: boot files, no Windows.
reserved_tree=$work/reserved
mkdir -p "$reserved_tree/Boot/en-US" "$reserved_tree/Recovery"
printf 'boot manager\n' >"$reserved_tree/bootmgr"
printf 'boot configuration data\n' >"$reserved_tree/Boot/BCD"
printf 'messages\n' >"$reserved_tree/Boot/en-US/bootmgr.exe.mui"

# A WIM's first image: a tree without Windows, as a setup image's first may be.
setup_tree=$work/setup
mkdir -p "$setup_tree/sources" "$setup_tree/Program Files/Setup"
printf 'setup\n' >"$setup_tree/setup.exe"
printf '[Channel]\nRetail\n' >"$setup_tree/sources/ei.cfg"
printf 'readme\n' >"$setup_tree/Program Files/Setup/readme.txt"

tree_kib=$(du -sk "$tree" | cut -f1)
volume_mib=$(( tree_kib * 3 / 2 / 1024 + 12 ))
[ "$volume_mib" -ge 16 ] || volume_mib=16
volume_sectors=$(( volume_mib * 2048 ))
reserved_mib=2

made=()
note() { made+=("$(printf '%-18s %s' "$1" "$2")"); }

make_ntfs "$out/volume.ntfs" "$volume_mib" "Windows" "$tree"
note volume.ntfs "bare NTFS volume, ${volume_mib} MiB; Windows in 1"
make_ntfs "$work/reserved.ntfs" "$reserved_mib" "System Reserved" "$reserved_tree"

# MBR: the System Reserved volume, then Windows, both NTFS (type 7).
rm -f "$out/mbr.img"
truncate -s $(( (1 + reserved_mib + volume_mib) * 1048576 )) "$out/mbr.img"
quietly sfdisk --no-reread --no-tell-kernel "$out/mbr.img" <<EOF
label: dos
unit: sectors
start=2048, size=$(( reserved_mib * 2048 )), type=7, bootable
start=$(( (1 + reserved_mib) * 2048 )), size=$volume_sectors, type=7
EOF
write_at "$out/mbr.img" 1048576 "$work/reserved.ntfs"
write_at "$out/mbr.img" $(( (1 + reserved_mib) * 1048576 )) "$out/volume.ntfs"
note mbr.img "MBR: 1 System Reserved (NTFS), 2 Windows; Windows in 2"

# MBR with an extended partition: an unformatted primary, then in the
# extended one System Reserved (5) and Windows (6), each behind its EBR.
rm -f "$out/mbr-logical.img"
truncate -s $(( (1 + 1 + 1 + reserved_mib + 1 + volume_mib) * 1048576 )) "$out/mbr-logical.img"
quietly sfdisk --no-reread --no-tell-kernel "$out/mbr-logical.img" <<EOF
label: dos
unit: sectors
start=2048, size=2048, type=83
start=4096, type=5
start=6144, size=$(( reserved_mib * 2048 )), type=7
start=$(( (4 + reserved_mib) * 2048 )), size=$volume_sectors, type=7
EOF
write_at "$out/mbr-logical.img" $(( 3 * 1048576 )) "$work/reserved.ntfs"
write_at "$out/mbr-logical.img" $(( (4 + reserved_mib) * 1048576 )) "$out/volume.ntfs"
note mbr-logical.img "MBR: 1 unformatted, 2 extended, 5 System Reserved (NTFS), 6 Windows; Windows in 6"

# GPT: an EFI system partition of random bytes, then Windows (basic data).
rm -f "$out/gpt.img"
truncate -s $(( (1 + reserved_mib + volume_mib + 1) * 1048576 )) "$out/gpt.img"
quietly sfdisk --no-reread --no-tell-kernel "$out/gpt.img" <<EOF
label: gpt
unit: sectors
start=2048, size=$(( reserved_mib * 2048 )), type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B, name="EFI system partition"
start=$(( (1 + reserved_mib) * 2048 )), size=$volume_sectors, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, name="Basic data partition"
EOF
head -c $(( reserved_mib * 1048576 )) /dev/urandom >"$work/efi.bin"
write_at "$out/gpt.img" 1048576 "$work/efi.bin"
write_at "$out/gpt.img" $(( (1 + reserved_mib) * 1048576 )) "$out/volume.ntfs"
note gpt.img "GPT: 1 EFI system (random bytes), 2 Windows; Windows in 2"

# The containers, by qemu-img. VHD keeps the disk's exact size, not one
# rounded to a CHS geometry, so that GPT's backup stays at the end.
convert() {  # convert SOURCE TARGET WHAT qemu-img-options...
    local source=$1 target=$2 what=$3
    shift 3
    rm -f "$out/$target"
    quietly qemu-img convert -f raw "$@" "$out/$source" "$out/$target"
    note "$target" "$source as $what; Windows in 2"
}
convert mbr.img fixed.vhd "fixed VHD" -O vpc -o subformat=fixed,force_size=on
convert gpt.img dynamic.vhd "dynamic VHD" -O vpc -o subformat=dynamic,force_size=on
convert gpt.img disk.vhdx "VHDX" -O vhdx
convert mbr.img sparse.vmdk "monolithic sparse VMDK" -O vmdk -o subformat=monolithicSparse
convert gpt.img stream.vmdk "stream-optimised VMDK" -O vmdk -o subformat=streamOptimized
convert gpt.img disk.qcow2 "QCOW2" -O qcow2
convert gpt.img compressed.qcow2 "QCOW2, compressed clusters" -c -O qcow2

# EWF: deflate-compressed chunks in 1 MiB segments; the random bytes alone
# fill two.
rm -f "$out"/disk.E[0-9][0-9] "$out"/disk.E[A-Z][A-Z]
quietly ewfacquire -u -q -t "$out/disk" -f encase6 -c deflate:fast -S 1MiB -b 64 \
    -C case -D "gpt.img" -e examiner -E evidence -N notes "$out/gpt.img"
segments=$(find "$out" -maxdepth 1 -name 'disk.E??' | wc -l)
[ "$segments" -ge 2 ] || fail "ewfacquire made $segments segment file(s), not two or more"
note disk.E01 "gpt.img as EWF, $segments segment files; Windows in 2"

# WIM: image 1 holds no Windows, image 2 is TREE.
wim() {  # wim TARGET options...
    local target=$1
    shift
    rm -f "$out/$target"
    quietly wimlib-imagex capture "$setup_tree" "$out/$target" "Setup" --no-acls "$@"
    quietly wimlib-imagex append "$tree" "$out/$target" "Windows" --no-acls "$@"
    local images
    images=$(wimlib-imagex info "$out/$target" | sed -n 's/^Image Count: *//p')
    [ "$images" = 2 ] || fail "$target holds $images images, not 2"
    note "$target" "WIM $*: image 1 Setup (no Windows), image 2 Windows; Windows in 2"
}
wim install.wim --compress=LZX
wim install-xpress.wim --compress=XPRESS
wim install.esd --solid

echo "made in $out:"
printf '  %s\n' "${made[@]}"
