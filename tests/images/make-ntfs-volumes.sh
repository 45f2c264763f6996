#!/usr/bin/env bash
# Makes bare NTFS volumes holding TREE (a directory laid out as a Windows
# installation, TREE/Windows/System32/...) with mkntfs and ntfs-3g alone,
# one for each VOLUME given as NAME:CLUSTER:SECTOR:FORM, and beside each the
# tree a reader of it must find:
#
#     tests/images/make-ntfs-volumes.sh TREE OUTDIR VOLUME...
#
# OUTDIR/NAME.ntfs is the volume, formatted with CLUSTER-byte clusters on
# SECTOR-byte sectors; OUTDIR/NAME.tree its Windows directory as ntfs-3g
# then reads it mounted read-only (the original file put back where ntfs-3g
# cannot read what Windows would). On every volume, through ntfs-3g:
#   - System32\WUDFx02000.dll has the short name WUDFX0~1.DLL, System32 the
#     short name SYSTEM~1, and WUDFx02000.dll a second name (a hard link),
#     WUDFx02001.dll;
#   - System32\WUDFx.dll has an alternate data stream;
#   - drivers\Wdf01000.sys has 40 more names and 20 alternate streams, which
#     no MFT record holds: an attribute list.
# FORM is how drivers\Wdf01000.sys is stored:
#   plain      as it is;
#   lznt1      in a directory marked compressed (NTFS's LZNT1; clusters of
#              4 KiB at most);
#   sparse     its runs of zeros left unallocated;
#   xpress4k, xpress8k, xpress16k, lzx
#              compressed as Windows' overlay filter does (compact /exe):
#              wof-compress.py's stream and reparse point, the unnamed
#              stream left sparse at the file's size.
# Exits non-zero, saying what, when a tool is missing or fails, or a form
# did not take.
set -euo pipefail
[ $# -ge 3 ] || { echo "usage: $0 TREE OUTDIR NAME:CLUSTER:SECTOR:FORM..." >&2; exit 2; }
tree=$(cd "$1" && pwd)
mkdir -p "$2"
out=$(cd "$2" && pwd)
shift 2
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
PATH=$PATH:/usr/sbin:/sbin
for tool in mkntfs ntfs-3g setfattr getfattr python3; do
    command -v "$tool" >/dev/null || { echo "make-ntfs-volumes.sh: missing $tool" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/kestrane-ntfs-volumes-XXXXXX")
mnt=$work/mnt
mkdir "$mnt"
unmount() {
    mountpoint -q "$mnt" || return 0
    fusermount -u "$mnt" 2>/dev/null || umount "$mnt"
}
trap 'unmount || true; rm -rf "$work"' EXIT

attributes() { getfattr -h -e hex -n system.ntfs_attrib_be "$1" 2>/dev/null | sed -n 's/.*=0x//p'; }

for volume in "$@"; do
    IFS=: read -r name cluster sector form <<<"$volume"
    image=$out/$name.ntfs
    megabytes=$((cluster >= 1048576 ? 512 : 64))
    rm -f "$image"
    truncate -s "${megabytes}M" "$image"
    mkntfs -F -f -q -c "$cluster" -s "$sector" "$image" >"$work/mkntfs.log" 2>&1 ||
        { cat "$work/mkntfs.log" >&2; exit 1; }
    ntfs-3g -o loop,compression,streams_interface=windows "$image" "$mnt"
    system=$mnt/Windows/System32
    drivers=$system/drivers
    mkdir -p "$drivers"
    original=$tree/Windows/System32/drivers/Wdf01000.sys
    if [ "$form" = lznt1 ]; then
        setfattr -h -n system.ntfs_attrib_be -v 0x00000810 "$drivers"
    fi
    cp -r "$tree/." "$mnt/"
    wdf=$drivers/Wdf01000.sys
    reparse=""
    case $form in
    plain) ;;
    lznt1)
        (( 0x$(attributes "$wdf") & 0x800 )) ||
            { echo "make-ntfs-volumes.sh: $name: Wdf01000.sys not compressed" >&2; exit 1; } ;;
    sparse)
        rm "$wdf"
        cp --sparse=always "$original" "$wdf"
        (( 0x$(attributes "$wdf") & 0x200 )) ||
            { echo "make-ntfs-volumes.sh: $name: Wdf01000.sys not sparse" >&2; exit 1; } ;;
    xpress4k | xpress8k | xpress16k | lzx)
        reparse=$(python3 "$here/wof-compress.py" "$form" "$original" "$work/stream" 2>"$work/wof.log")
        rm "$wdf"
        : >"$wdf"
        cat "$work/stream" >"$wdf:WofCompressedData"
        truncate -s "$(stat -c %s "$original")" "$wdf" ;;
    *) echo "make-ntfs-volumes.sh: no form $form" >&2; exit 2 ;;
    esac
    setfattr -h -n system.ntfs_dos_name -v "WUDFX0~1.DLL" "$system/WUDFx02000.dll"
    setfattr -h -n system.ntfs_dos_name -v "SYSTEM~1" "$system"
    ln "$system/WUDFx02000.dll" "$system/WUDFx02001.dll"
    echo "not the file's data" >"$system/WUDFx.dll:extra"
    for i in $(seq 1 40); do ln "$wdf" "$drivers/Wdf01000-name$i.sys"; done
    for i in $(seq 1 20); do printf 'MZ stream %0200d' "$i" >"$wdf:stream$i"; done
    # Last: ntfs-3g reads no file with WOF's reparse point.
    if [ -n "$reparse" ]; then setfattr -h -n system.ntfs_reparse_data -v "$reparse" "$wdf"; fi
    unmount
    ntfs-3g -o ro,loop "$image" "$mnt"
    rm -rf "$out/$name.tree"
    mkdir "$out/$name.tree"
    cp -r "$mnt/Windows" "$out/$name.tree/" 2>/dev/null || true
    case $form in
    xpress4k | xpress8k | xpress16k | lzx)
        for each in "$out/$name.tree/Windows/System32/drivers"/Wdf01000*.sys; do rm -f "$each"; cp "$original" "$each"; done ;;
    esac
    unmount
done
