#!/usr/bin/env bash
# Makes Windows images of every form the Linux program reads, from TREE, a
# directory laid out as a Windows installation (TREE/Windows/System32/...),
# with the real tools alone: mkntfs and ntfs-3g, sfdisk and fdisk, qemu-img, ewfacquire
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
#   gpt.img           GPT: 1 an EFI system partition holding pseudo-random
#                     bytes, no file system; 2 the Windows volume (basic
#                     data)                                                2
#   gpt-4k.img        gpt.img's layout on a disk of 4096-byte sectors, its
#                     Windows volume of 4096-byte sectors too              2
#   gpt-4k.qcow2      gpt-4k.img as QCOW2, which records no sector size    2
#   decoy.img         mbr.img, but 1 holds \Windows\Fonts\arial.ttf alone,
#                     a Windows directory without System32                 2
#   partial.img       mbr.img, but 1 holds \Windows\System32\WUDFx01011.dll
#                     alone: a system directory without drivers            2
#   fixed.vhd         mbr.img as a fixed VHD                               2
#   dynamic.vhd       gpt.img as a dynamic VHD                             2
#   disk.vhdx         gpt.img as a dynamic VHDX                            2
#   sparse.vmdk       mbr.img as a monolithic sparse VMDK                  2
#   stream.vmdk       gpt.img as a stream-optimised VMDK                   2
#   flat.vmdk         gpt.img as a descriptor of a few hundred bytes and
#                     its flat extent flat-flat.vmdk                       2
#   esxi.vmdk         the descriptor as ESXi writes it (createType "vmfs",
#                     a VMFS extent), of flat-flat.vmdk                    2
#   disk.qcow2        gpt.img as QCOW2                                     2
#   compressed.qcow2  gpt.img as QCOW2 with compressed clusters (the
#                     random bytes stay uncompressed)                      2
#   disk.E01, .E02... gpt.img as EWF (EnCase 6), deflate, 1 MiB segments   2
#   dynamic.vdi       gpt.img as a dynamic VDI (VirtualBox)                2
#   fixed.vdi         gpt.img as a fixed VDI                               2
#   install.wim       LZX: image 1 a tree without Windows, image 2 TREE    2
#   install-xpress.wim  the same, XPRESS                                   2
#   install.esd       the same, solid LZMS                                 2
#   decoy.wim         LZX: image 1 holds \Windows\Fonts\arial.ttf alone,
#                     image 2 TREE                                         2
#   install.swm, install2.swm, ...  a WIM split in parts of 1 MiB, three
#                     or more: image 1 a tree without Windows, with files
#                     of random bytes, image 2 TREE                        2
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
for tool_package in mkntfs:ntfs-3g ntfs-3g:ntfs-3g sfdisk:fdisk fdisk:fdisk qemu-img:qemu-utils ewfacquire:ewf-tools \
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

# make_ntfs FILE MIB LABEL SOURCE [SECTOR]: FILE formatted as an NTFS volume
# of MIB mebibytes, of SECTOR-byte sectors (512 by default), by mkntfs and
# filled with SOURCE's contents through ntfs-3g.
make_ntfs() {
    local file=$1 mib=$2 label=$3 source=$4 sector=${5:-512}
    rm -f "$file"
    truncate -s "${mib}M" "$file"
    quietly mkntfs -F -Q -f -q -s "$sector" -p 0 -H 0 -S 0 -L "$label" "$file"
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

# Volumes ahead of the installation that look like one in part: a Windows
# directory without System32, and a System32 without drivers.
decoy_tree=$work/windows-without-system32
mkdir -p "$decoy_tree/Windows/Fonts"
printf 'font\n' >"$decoy_tree/Windows/Fonts/arial.ttf"
partial_tree=$work/partial
mkdir -p "$partial_tree/Windows/System32"
: >"$partial_tree/Windows/System32/WUDFx01011.dll"

# A WIM's first image: a tree without Windows, as a setup image's first may be.
setup_tree=$work/setup-without-windows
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
make_ntfs "$work/decoy.ntfs" "$reserved_mib" "Data" "$decoy_tree"
make_ntfs "$work/partial.ntfs" "$reserved_mib" "Data" "$partial_tree"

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

# The same layout with those volumes first.
for first in decoy partial; do
    cp --sparse=always "$out/mbr.img" "$out/$first.img"
    write_at "$out/$first.img" 1048576 "$work/$first.ntfs"
done
note decoy.img "MBR: 1 NTFS, \\Windows\\Fonts alone, 2 Windows; Windows in 2"
note partial.img "MBR: 1 NTFS, \\Windows\\System32 without drivers, 2 Windows; Windows in 2"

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

# GPT: an EFI system partition of random bytes, no file system, then
# Windows (basic data).
rm -f "$out/gpt.img"
truncate -s $(( (1 + reserved_mib + volume_mib + 1) * 1048576 )) "$out/gpt.img"
quietly sfdisk --no-reread --no-tell-kernel "$out/gpt.img" <<EOF
label: gpt
unit: sectors
start=2048, size=$(( reserved_mib * 2048 )), type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B, name="EFI system partition"
start=$(( (1 + reserved_mib) * 2048 )), size=$volume_sectors, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, name="Basic data partition"
EOF
# The same bytes on every run: a 64 KiB block drawn from a fixed seed,
# repeated; deflate's window is 32 KiB, so no chunk or cluster compresses.
LC_ALL=C awk 'BEGIN { srand(2026); for (i = 0; i < 65536; i++) printf "%c", int(rand() * 256) }' >"$work/block.bin"
for _ in $(seq $(( reserved_mib * 16 ))); do cat "$work/block.bin"; done >"$work/efi.bin"
write_at "$out/gpt.img" 1048576 "$work/efi.bin"
write_at "$out/gpt.img" $(( (1 + reserved_mib) * 1048576 )) "$out/volume.ntfs"
note gpt.img "GPT: 1 EFI system (random bytes), 2 Windows; Windows in 2"

# The same on a disk of 4096-byte sectors, as a 4Kn drive holds it: fdisk,
# told the sector size, writes the GPT in sectors of that size (its header
# at byte 4096), and the volume's own sectors are 4096 bytes too.
make_ntfs "$work/volume-4k.ntfs" "$volume_mib" "Windows" "$tree" 4096
rm -f "$out/gpt-4k.img"
truncate -s $(( (1 + reserved_mib + volume_mib + 1) * 1048576 )) "$out/gpt-4k.img"
printf 'g\nn\n1\n256\n+%s\nt\n%s\nn\n2\n%s\n+%s\nt\n2\n%s\nw\n' \
    $(( reserved_mib * 256 - 1 )) C12A7328-F81F-11D2-BA4B-00A0C93EC93B \
    $(( (1 + reserved_mib) * 256 )) $(( volume_mib * 256 - 1 )) EBD0A0A2-B9E5-4433-87C0-68B6B72699C7 |
    quietly fdisk -b 4096 "$out/gpt-4k.img"
[ "$(dd if="$out/gpt-4k.img" bs=4096 skip=1 count=1 status=none | head -c 8)" = "EFI PART" ] ||
    fail "fdisk wrote no GPT header at byte 4096 of gpt-4k.img"
write_at "$out/gpt-4k.img" 1048576 "$work/efi.bin"
write_at "$out/gpt-4k.img" $(( (1 + reserved_mib) * 1048576 )) "$work/volume-4k.ntfs"
note gpt-4k.img "GPT of 4096-byte sectors: 1 EFI system, 2 Windows; Windows in 2"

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
convert gpt-4k.img gpt-4k.qcow2 "QCOW2" -O qcow2
convert gpt.img dynamic.vdi "dynamic VDI" -O vdi
convert gpt.img fixed.vdi "fixed VDI" -O vdi -o static=on

# A VMDK descriptor and its flat extent, which is the raw disk: the
# descriptor qemu-img creates is a few lines, under a sector (its convert
# pads one to 512 bytes). ESXi's names the same extent as VMFS.
rm -f "$out/flat.vmdk" "$out/flat-flat.vmdk" "$out/esxi.vmdk"
quietly qemu-img create -f vmdk -o subformat=monolithicFlat "$out/flat.vmdk" "$(stat -c %s "$out/gpt.img")"
cp --sparse=always "$out/gpt.img" "$out/flat-flat.vmdk"
[ -f "$out/flat-flat.vmdk" ] || fail "qemu-img wrote no flat-flat.vmdk beside flat.vmdk"
[ "$(stat -c %s "$out/flat.vmdk")" -lt 512 ] || fail "flat.vmdk is a sector or more, not a descriptor of a few lines"
sed -e 's/^createType=.*/createType="vmfs"/' -e 's/^\(RW [0-9]*\) FLAT \("[^"]*"\).*/\1 VMFS \2/' \
    "$out/flat.vmdk" >"$out/esxi.vmdk"
grep -q '^RW [0-9]* VMFS "flat-flat.vmdk"$' "$out/esxi.vmdk" || fail "esxi.vmdk names no VMFS extent"
note flat.vmdk "gpt.img as a VMDK descriptor of $(stat -c %s "$out/flat.vmdk") bytes and flat-flat.vmdk; Windows in 2"
note esxi.vmdk "that descriptor as ESXi writes it, $(stat -c %s "$out/esxi.vmdk") bytes; Windows in 2"

# EWF: deflate-compressed chunks in 1 MiB segments; the random bytes alone
# fill two.
rm -f "$out"/disk.E[0-9][0-9] "$out"/disk.E[A-Z][A-Z]
quietly ewfacquire -u -q -t "$out/disk" -f encase6 -c deflate:fast -S 1MiB -b 64 \
    -C case -D "gpt.img" -e examiner -E evidence -N notes "$out/gpt.img"
segments=$(find "$out" -maxdepth 1 -name 'disk.E??' | wc -l)
[ "$segments" -ge 2 ] || fail "ewfacquire made $segments segment file(s), not two or more"
note disk.E01 "gpt.img as EWF, $segments segment files; Windows in 2"

# WIM: image 1 holds no Windows, image 2 is TREE.
wim() {  # wim TARGET FIRST-TREE options...
    local target=$1 first=$2
    shift 2
    rm -f "$out/$target"
    quietly wimlib-imagex capture "$first" "$out/$target" "Setup" --no-acls "$@"
    quietly wimlib-imagex append "$tree" "$out/$target" "Windows" --no-acls "$@"
    local images
    images=$(wimlib-imagex info "$out/$target" | sed -n 's/^Image Count: *//p')
    [ "$images" = 2 ] || fail "$target holds $images images, not 2"
    note "$target" "WIM $*: image 1 $(basename "$first"), image 2 Windows; Windows in 2"
}
wim install.wim "$setup_tree" --compress=LZX
wim install-xpress.wim "$setup_tree" --compress=XPRESS
wim install.esd "$setup_tree" --solid
wim decoy.wim "$decoy_tree" --compress=LZX

# A split WIM, as Windows media on FAT32 carry one: parts of 1 MiB, each
# named after the first. Image 1 holds files of random bytes, each of a seed
# of its own (a WIM holds equal files once), so that the parts are three or
# more.
large_tree=$work/setup-with-large-files
cp -R "$setup_tree" "$large_tree"
for seed in 1 2 3 4 5 6; do
    LC_ALL=C awk -v seed="$seed" 'BEGIN { srand(seed); for (i = 0; i < 393216; i++) printf "%c", int(rand() * 256) }' \
        >"$large_tree/sources/data$seed.bin"
done
rm -f "$out"/install*.swm
quietly wimlib-imagex capture "$large_tree" "$work/split.wim" "Setup" --no-acls --compress=LZX
quietly wimlib-imagex append "$tree" "$work/split.wim" "Windows" --no-acls --compress=LZX
quietly wimlib-imagex split "$work/split.wim" "$out/install.swm" 1
parts=$(find "$out" -maxdepth 1 -name 'install*.swm' | wc -l)
[ "$parts" -ge 3 ] || fail "wimlib-imagex split made $parts part(s), not three or more"
note install.swm "WIM split in $parts parts (install2.swm, ...): image 1 no Windows, image 2 Windows; Windows in 2"

echo "made in $out:"
printf '  %s\n' "${made[@]}"
