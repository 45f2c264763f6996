#!/usr/bin/env bash
# The seed corpus of wof_fuzz: the PE fixtures, strung together into a file
# of several chunks, packed by tests/images/wof-compress.py with each of
# WOF's algorithms, in the target's input layout (wof_fuzz.cc): the reparse
# point, the file's size, a read's offset and length, the stream.
#     wof-seeds.sh OUTDIR FIXTURE_DIR
set -euo pipefail
out=$1 fixtures=$2
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat "$fixtures"/*.dll "$fixtures"/*.dll "$fixtures"/*.dll > "$work/file"
size=$(stat -c %s "$work/file")
le() { python3 -c "import struct,sys; sys.stdout.buffer.write(struct.pack('<$1', $2))"; }
for algorithm in xpress4k xpress8k xpress16k lzx; do
    reparse=$(python3 "$here/../images/wof-compress.py" "$algorithm" "$work/file" "$work/stream" 2>/dev/null)
    { python3 -c "import sys; sys.stdout.buffer.write(bytes.fromhex('${reparse#0x}'))"
      le Q "$size"; le Q 5000; le I 40000; cat "$work/stream"; } > "$out/$algorithm"
done
