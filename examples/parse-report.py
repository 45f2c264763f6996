#!/usr/bin/env python3
"""Reads a Kestrane report on standard input and prints one line per item,
its fields separated by tabs:

    umdf	WUDFX02000.DLL	2.00
    kmdf	Wdf01000.sys	1.15.123.45

It exits 0 when the report is whole and 1, after the items it read, when
the report was cut short. Kestrane's own exit status is always 0; a report
is whole when the closing frame line of its KMDF section is there, with its
line end. That tells a report cut short (a full disk, a closed pipe) from a
report with empty sections.

Either program's report serves: the Linux program writes UTF-8 with LF line
ends, the Windows program one byte per character with CR LF. Names are
passed on as the bytes they are. No name can forge a line: the report
writes every control character of a name, tabs and line ends too, as "?".

    windir=/mnt/c/Windows kestrane | python3 parse-report.py
"""
import sys

UMDF_OPEN = b"/--------------------UMDF frameworks---------------------\\"
KMDF_OPEN = b"/--------------------KMDF framework---------------------\\"
CLOSE = b"\\--------------------------------------------------------/"
# "\tWUDFX02000.DLL, Version : 2.00": the version text is derived from the
# name, so its spacing varies (":1.9", ": 2.00"); names are upper-cased and
# so never hold the mixed-case separator.
UMDF_SEPARATOR = b", Version :"
# "\tWdf01000.sys - version: 1.15.123.45"
KMDF_LEAD = b"Wdf01000.sys - version: "


def parse(report):
    """Returns the report's items as (kind, name, version) and whether the
    report is whole."""
    items = []
    section = None
    whole = False
    # What follows the last LF is a line cut short: left out.
    for line in report.split(b"\n")[:-1]:
        if line.endswith(b"\r"):
            line = line[:-1]
        if line in (UMDF_OPEN, KMDF_OPEN):
            section = b"umdf" if line == UMDF_OPEN else b"kmdf"
        elif line == CLOSE:
            whole = section == b"kmdf"
            section = None
        elif section == b"umdf" and line.startswith(b"\t") and UMDF_SEPARATOR in line:
            name, _, version = line[1:].partition(UMDF_SEPARATOR)
            items.append((b"umdf", name, version.lstrip(b" ")))
        elif section == b"kmdf" and line.startswith(b"\t" + KMDF_LEAD):
            items.append((b"kmdf", b"Wdf01000.sys", line[1 + len(KMDF_LEAD):]))
    return items, whole


def main():
    items, whole = parse(sys.stdin.buffer.read())
    for item in items:
        sys.stdout.buffer.write(b"\t".join(item) + b"\n")
    if not whole:
        print("parse-report: the report was cut short", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
