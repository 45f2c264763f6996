#!/usr/bin/env python3
"""Packs a file as Windows' overlay filter (WOF) does for `compact /exe`,
with wimlib's compressors: writes the WofCompressedData stream (the table of
where each chunk after the first begins, past the table, then the chunks;
a chunk that does not shrink stored as it is) and prints the reparse
point's data, in hex, as ntfs-3g's system.ntfs_reparse_data takes it.

    wof-compress.py ALGORITHM FILE STREAM

ALGORITHM is xpress4k, lzx, xpress8k or xpress16k (WOF's numbers 0-3).
"""
import ctypes
import struct
import sys

ALGORITHMS = {  # WOF's number, wimlib's compression type, the chunk size
    "xpress4k": (0, 1, 4096),
    "lzx": (1, 2, 32768),
    "xpress8k": (2, 1, 8192),
    "xpress16k": (3, 1, 16384),
}


def main():
    if len(sys.argv) != 4 or sys.argv[1] not in ALGORITHMS:
        sys.exit(__doc__)
    number, ctype, chunk_size = ALGORITHMS[sys.argv[1]]
    data = open(sys.argv[2], "rb").read()
    wim = ctypes.CDLL("libwim.so.15")
    wim.wimlib_create_compressor.argtypes = [ctypes.c_int, ctypes.c_size_t, ctypes.c_uint, ctypes.POINTER(ctypes.c_void_p)]
    wim.wimlib_compress.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p]
    wim.wimlib_compress.restype = ctypes.c_size_t
    compressor = ctypes.c_void_p()
    if wim.wimlib_create_compressor(ctype, chunk_size, 0, ctypes.byref(compressor)) != 0:
        sys.exit("wimlib cannot make a compressor")
    chunks, stored = [], 0
    for start in range(0, len(data), chunk_size):
        piece = data[start:start + chunk_size]
        out = ctypes.create_string_buffer(len(piece))
        n = wim.wimlib_compress(piece, len(piece), out, len(piece) - 1, compressor)
        chunks.append(out.raw[:n] if n else piece)
        stored += 0 if n else 1
    entry = "<Q" if len(data) >= 1 << 32 else "<I"
    table, offset = b"", 0
    for chunk in chunks[:-1]:
        offset += len(chunk)
        table += struct.pack(entry, offset)
    with open(sys.argv[3], "wb") as stream:
        stream.write(table + b"".join(chunks))
    # The reparse header (tag, length, reserved), WOF_EXTERNAL_INFO
    # (version 1, the file provider 2), FILE_PROVIDER_EXTERNAL_INFO_V1
    # (version 1, the algorithm).
    reparse = struct.pack("<IHHIIII", 0x80000017, 16, 0, 1, 2, 1, number)
    print("0x" + reparse.hex())
    print(f"{len(chunks)} chunks, {stored} stored", file=sys.stderr)


main()
