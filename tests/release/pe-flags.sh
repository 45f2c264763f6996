#!/usr/bin/env bash
# Checks the Windows program's image, as objdump -p shows it: ASLR and DEP
# (DYNAMIC_BASE, NX_COMPAT) with the relocations ASLR needs, NO_SEH,
# subsystem and OS versions 6.1, the stack protector's runtime linked in,
# no link time, a PE checksum that is right for the bytes (signing tools
# rewrite it, so removing a signature gives the same bytes back only when it
# is), and a size within 32 KiB. Fails naming each property that is missing.
set -euo pipefail
exe=${1:?usage: pe-flags.sh kestrane.exe}
limit=32768
if [ ! -f "$exe" ]; then
    echo "missing $exe: build it with cmake --workflow --preset windows-x86" >&2
    exit 1
fi
headers=$(i686-w64-mingw32-objdump -p "$exe")
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
field() { awk -v name="$1" '$1 == name {print $2; exit}' <<<"$headers"; }

characteristics=$(sed -n '/^DllCharacteristics/,/^SizeOfStackReserve/p' <<<"$headers")
for flag in DYNAMIC_BASE NX_COMPAT NO_SEH; do
    grep -qw "$flag" <<<"$characteristics" || fail "DllCharacteristics lacks $flag"
done
relocations=$(awk '/Base Relocation Directory/ {print $3; exit}' <<<"$headers")
[ -n "$relocations" ] && [ $((16#$relocations)) -gt 0 ] || fail "no base relocations, so no ASLR"
for version in MajorSubsystemVersion:6 MinorSubsystemVersion:1 MajorOSystemVersion:6 MinorOSystemVersion:1; do
    name=${version%%:*}
    [ "$(field "$name")" = "${version#*:}" ] || fail "$name is $(field "$name"), not ${version#*:}"
done
grep -q 'stack smashing detected' "$exe" || fail "the stack protector's runtime is not linked in"

# Little-endian unsigned integer of $2 bytes at offset $1.
read_le() { od -An -tu"$2" -j "$1" -N "$2" --endian=little "$exe" | tr -d ' '; }
pe=$(read_le 60 4)
[ "$(read_le "$pe" 4)" = 17744 ] || fail "no PE signature at offset $pe"  # "PE\0\0"
timestamp=$(read_le $((pe + 8)) 4)
[ "$timestamp" = 0 ] || fail "link time $timestamp recorded in the image"
# The PE checksum: the file's 16-bit words with the checksum field as zero,
# summed with end-around carry, plus the file's length (od pads an odd last
# byte with zero, as the sum wants).
checksum_offset=$((pe + 24 + 64))
recorded=$(read_le "$checksum_offset" 4)
size=$(stat -c %s "$exe")
computed=$(od -An -v -tu2 --endian=little "$exe" | awk -v skip=$((checksum_offset / 2)) -v size="$size" '
    { for (i = 1; i <= NF; ++i) { if (n != skip && n != skip + 1) { sum += $i; sum = sum % 65536 + int(sum / 65536) } ++n } }
    END { sum = sum % 65536 + int(sum / 65536); print sum + size }')
[ "$recorded" = "$computed" ] || fail "PE checksum $recorded, the bytes give $computed"

[ "$size" -le "$limit" ] || fail "$size bytes, more than $limit"

echo "$exe: $size bytes; DllCharacteristics: $(grep -oE '[A-Z_]{5,}' <<<"$characteristics" | tr '\n' ' ')"
echo "subsystem $(field MajorSubsystemVersion).$(field MinorSubsystemVersion), OS $(field MajorOSystemVersion).$(field MinorOSystemVersion), link time $timestamp, checksum $recorded"
[ "$failures" -eq 0 ]
