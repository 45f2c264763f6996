#!/usr/bin/env bash
# Writes the chain fuzz target's seed corpus into the directory given: the
# links of chains that qemu-img makes (QCOW2 overlays, a sparse VMDK delta
# and a descriptor that names a parent, a dynamic VHD), each behind the byte that
# says its form (chain_fuzz.cc: 0 QCOW2, 1 VHD, 2 VMDK).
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
# seed NAME FORM FILE: the form's byte, then the file's first 64 KiB (a
# QCOW2's header and backing file name lie in its first cluster).
seed() {
    { printf "\\$(printf %03o "$2")"; head -c 65536 "$3"; } >"$out/$1"
}
seed overlay 0 overlay.qcow2
seed absolute 0 absolute.qcow2
seed delta 2 delta.vmdk
seed splitdelta 2 splitdelta.vmdk
seed dynamic 1 dynamic.vhd
