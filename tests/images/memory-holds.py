#!/usr/bin/env python3
"""Whether the memory of process PID holds any of the given texts, as
UTF-8 or as UTF-16LE: prints each region where one is found, and exits 1
if any is; 2 if the memory cannot be read (it needs root, or ptrace
rights over the process).

  memory-holds.py PID TEXT...
"""
import sys

pid = int(sys.argv[1])
needles = []
for text in sys.argv[2:]:
    needles += [text.encode(), text.encode("utf-16-le")]
found = False
try:
    maps = open(f"/proc/{pid}/maps").read().splitlines()
    memory = open(f"/proc/{pid}/mem", "rb", buffering=0)
except OSError as error:
    print(f"cannot read the memory of {pid}: {error}", file=sys.stderr)
    sys.exit(2)
# Read a piece at a time, each overlapping the last by a needle's length;
# a region larger than any the reader fills (a sanitizer's shadow) is
# left out.
piece = 16 << 20
overlap = max(len(needle) for needle in needles)
for line in maps:
    fields = line.split()
    start, end = (int(x, 16) for x in fields[0].split("-"))
    if "r" not in fields[1] or (len(fields) > 5 and fields[5] in ("[vvar]", "[vsyscall]")) or end - start > 1 << 30:
        continue
    at = start
    while at < end:
        try:
            memory.seek(at)
            data = memory.read(min(piece + overlap, end - at))
        except (OSError, OverflowError, ValueError):
            break
        if any(needle in data for needle in needles):
            print(f"{pid}: found in {line}")
            found = True
            break
        at += piece
sys.exit(1 if found else 0)
