#!/usr/bin/env bash
# Remakes the sample installation's two PE files from the .rc sources beside
# this script, with the mingw-w64 resource compiler and linker (Debian:
# binutils-mingw-w64-x86-64): resource-only 64-bit images, stripped and
# without a time stamp, so that the same sources give the same bytes.
# The WUDFx*.dll files of the sample are empty: only their names count.
set -euo pipefail
cd "$(dirname "$0")"
prefix=x86_64-w64-mingw32
system=Windows/System32
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

make_image() {  # source.rc target
    # The .rc files use no headers: the C preprocessor alone serves.
    "$prefix-windres" --preprocessor=cpp --preprocessor-arg=-xc --preprocessor-arg=-DRC_INVOKED \
        -O coff -i "$1" -o "$work/resource.o"
    "$prefix-ld" --dll --entry=0 -nostdlib -s --no-insert-timestamp -o "$2" "$work/resource.o"
}

mkdir -p "$system/drivers"
make_image kernel32.rc "$system/kernel32.dll"
make_image Wdf01000.rc "$system/drivers/Wdf01000.sys"
for name in WUDFx.dll WUDFx01011.dll WUDFx02000.dll; do : > "$system/$name"; done
chmod 644 "$system/kernel32.dll" "$system/drivers/Wdf01000.sys"
ls -l "$system" "$system/drivers"
