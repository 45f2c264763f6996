#!/usr/bin/env bash
# Writes the chain fuzz target's seed corpus into the directory given: the
# links of chains that qemu-img makes (QCOW2 overlays, a sparse VMDK delta
# and a descriptor that names a parent, a dynamic VHD, a VHDX made a
# differencing one), each behind the byte that says its form (chain_fuzz.cc:
# 0 QCOW2, 1 VHD, 2 VMDK, 3 VHDX).
set -euo pipefail
out=$1
command -v qemu-img >/dev/null || { echo "$0: qemu-img not found (Debian package qemu-utils)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"
cd "$work"
qemu-img create -q -f qcow2 base.qcow2 1M
qemu-img create -q -f qcow2 -b base.qcow2 -F qcow2 overlay.qcow2
qemu-img create -q -f qcow2 -b "$work/base.qcow2" -F qcow2 absolute.qcow2
qemu-img create -q -f vmdk base.vmdk 1M
qemu-img create -q -f vmdk -b base.vmdk -F vmdk delta.vmdk
qemu-img create -q -f vmdk -o subformat=twoGbMaxExtentSparse -b base.vmdk -F vmdk splitdelta.vmdk
qemu-img create -q -f vpc -o subformat=dynamic dynamic.vhd 1M
qemu-img create -q -f vhdx -o block_size=1M dynamic.vhdx 16M
# The VHDX's headers and region tables, then its metadata region moved to
# 256 KiB, the file parameters' HasParent flag set and a parent locator
# whose one entry is relative_path = .\base.vhdx: a differencing VHDX in
# 324 KiB, where qemu-img puts the metadata 3 MiB in.
python3 - dynamic.vhdx differencing.vhdx <<'PY'
import struct, sys
disk = open(sys.argv[1], 'rb').read()
table = 192 * 1024
metadata_guid = bytes.fromhex('06a27c8b90479a4bb8fe575f050f886e')
out = bytearray(disk[:256 * 1024])
for i in range(struct.unpack_from('<I', out, table + 8)[0]):
    entry = table + 16 + 32 * i
    if out[entry:entry + 16] == metadata_guid:
        region = struct.unpack_from('<Q', out, entry + 16)[0]
        struct.pack_into('<Q', out, entry + 16, len(out))
metadata = bytearray(disk[region:region + 68 * 1024])
count = struct.unpack_from('<H', metadata, 10)[0]
for i in range(count):
    entry = 32 + 32 * i
    if metadata[entry:entry + 16] == bytes.fromhex('3767a1ca36fa434db3b633f0aa44e76b'):
        offset = struct.unpack_from('<I', metadata, entry + 16)[0]
        metadata[offset + 4] |= 2
key, value = 'relative_path'.encode('utf-16-le'), '.\\base.vhdx'.encode('utf-16-le')
locator = bytes.fromhex('b7ef4ab09ed1814ab78925b8e9445913') + struct.pack('<HH', 0, 1)
locator += struct.pack('<IIHH', 32, 32 + len(key), len(key), len(value)) + key + value
metadata[64 * 1024:64 * 1024 + len(locator)] = locator
struct.pack_into('<16sIII', metadata, 32 + 32 * count, bytes.fromhex('2d5fd3a80bb34d45abf7d3d84834ab0c'),
                 64 * 1024, len(locator), 4)
struct.pack_into('<H', metadata, 10, count + 1)
open(sys.argv[2], 'wb').write(out + metadata)
PY
# seed NAME FORM FILE [BYTES]: the form's byte, then the file's first BYTES
# (64 KiB unless given: a QCOW2's header and backing file name lie in its
# first cluster).
seed() {
    { printf "\\$(printf %03o "$2")"; head -c "${4:-65536}" "$3"; } >"$out/$1"
}
seed overlay 0 overlay.qcow2
seed absolute 0 absolute.qcow2
seed delta 2 delta.vmdk
seed splitdelta 2 splitdelta.vmdk
seed dynamic 1 dynamic.vhd
seed differencing 3 differencing.vhdx 400000
