#!/usr/bin/env python3
"""Reads Kestrane reports.

    parse-report.py < REPORT
    parse-report.py --csv RUNS > images.csv
    parse-report.py --jsonl RUNS > images.jsonl

With no argument it reads one report on standard input and prints one line
per item, its fields separated by tabs:

    umdf	WUDFX02000.DLL	2.00
    kmdf	Wdf01000.sys	1.15.123.45

It exits 0 when the report is whole and 1, after the items it read, when
the report was cut short. Kestrane's own exit status is always 0; a report
is whole when the closing line of its KMDF section is there, with its
line end. That tells a report cut short (a full disk, a closed pipe) from a
report with empty sections.

With --csv or --jsonl it reads RUNS, the folder of a batch of runs, one
run per image, numbered 1, 2, 3... in the order of the batch's list:

    RUNS/N.image    the image's name, as it was given to the run (its bytes
                    alone, no line end)
    RUNS/N.report   the run's standard output
    RUNS/N.stderr   the run's standard error

and prints one row per image, in that order, with the columns

    image   the name, as given
    status  "found" (a whole report with an item), "nothing found" (a
            whole report without one), "cut short" (a report without its
            last line) or "not run" (no report file)
    umdf    the UMDF items; in CSV one per line, its name and version
            separated by a tab; in JSON a list of {"name", "version"}
    kmdf    the KMDF version, empty (JSON: null) when there is none
    reason  the lines on standard error, which say why an image was not
            read; in CSV one per line, in JSON a list

as CSV with a header line, or as JSON Lines, one object per line. When
windir names no system directory, the UMDF section lists the directory the
run started in, and standard error says so: such a row has no UMDF items,
since they are not the image's. It exits 1, after every row, when a report
was cut short or not there.

Either program's report serves: the Linux program writes UTF-8 with LF line
ends, the Windows program one byte per character with CR LF. A report saved
by PowerShell 5.1's ">" is UTF-16 with a byte order mark, which it reads as
well, as a UTF-8 one with its mark. Names are passed on as the bytes they
are. No name can forge a line: the report writes every control character of
a name, tabs and line ends too, as "?".

    windir=/mnt/c/Windows kestrane | python3 parse-report.py
"""
import codecs
import csv
import io
import json
import os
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
# The Linux program's line when windir names no system directory: the UMDF
# section then lists the directory the run started in.
START_DIRECTORY_LISTED = b"; the UMDF section lists the directory the run started in, "

CSV_COLUMNS = ("image", "status", "umdf", "kmdf", "reason")


def as_utf8(report):
    """The report's bytes, a UTF-16 one (its byte order mark says so)
    decoded and written in UTF-8, and a UTF-8 one's mark taken away."""
    for mark, encoding in ((codecs.BOM_UTF16_LE, "utf-16-le"), (codecs.BOM_UTF16_BE, "utf-16-be")):
        if report.startswith(mark):
            # A report cut inside a character ends in a part of one, on a
            # line that the parser leaves out in any case.
            return report[len(mark):].decode(encoding, "replace").encode("utf-8", "surrogateescape")
    if report.startswith(codecs.BOM_UTF8):
        return report[len(codecs.BOM_UTF8):]
    return report


def parse(report):
    """Returns the report's items as (kind, name, version) and whether the
    report is whole."""
    items = []
    section = None
    whole = False
    # What follows the last LF is a line cut short: left out.
    for line in as_utf8(report).split(b"\n")[:-1]:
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


def text(data):
    """Bytes as text that writes back to the same bytes."""
    return data.decode("utf-8", "surrogateescape")


def read_or_none(path):
    try:
        with open(path, "rb") as file:
            return file.read()
    except FileNotFoundError:
        return None


def run_row(run):
    """The table's row for the run whose files' names start with `run`, and
    whether its report is whole."""
    report = read_or_none(run + ".report")
    errors = read_or_none(run + ".stderr") or b""
    reason = [text(line) for line in as_utf8(errors).splitlines()]
    items, whole = parse(report) if report is not None else ([], False)
    if START_DIRECTORY_LISTED in errors:
        items = [item for item in items if item[0] != b"umdf"]
    kmdf = [version for kind, _, version in items if kind == b"kmdf"]
    if report is None:
        status = "not run"
    elif not whole:
        status = "cut short"
    else:
        status = "found" if items else "nothing found"
    row = {
        "image": text(read_or_none(run + ".image")),
        "status": status,
        "umdf": [{"name": text(name), "version": text(version)} for kind, name, version in items if kind == b"umdf"],
        "kmdf": text(kmdf[0]) if kmdf else None,
        "reason": reason,
    }
    return row, whole


def runs_of(runs):
    """The runs of the folder `runs`, each as the path its files' names start
    with, in the order of their numbers."""
    numbers = sorted(int(name[:-len(".image")]) for name in os.listdir(runs)
                     if name.endswith(".image") and name[:-len(".image")].isdigit())
    return [os.path.join(runs, str(number)) for number in numbers]


def as_csv(row):
    return [
        row["image"],
        row["status"],
        "\n".join(item["name"] + "\t" + item["version"] for item in row["umdf"]),
        row["kmdf"] or "",
        "\n".join(row["reason"]),
    ]


def write_table(runs, form, out):
    """Writes the table of the runs in `runs` to the binary stream `out`;
    returns whether every report was whole."""
    stream = io.TextIOWrapper(out, encoding="utf-8", errors="surrogateescape", newline="")
    writer = csv.writer(stream) if form == "csv" else None
    if writer:
        writer.writerow(CSV_COLUMNS)
    all_whole = True
    for run in runs_of(runs):
        row, whole = run_row(run)
        all_whole = all_whole and whole
        if writer:
            writer.writerow(as_csv(row))
        else:
            stream.write(json.dumps(row, ensure_ascii=False) + "\n")
    stream.flush()
    stream.detach()
    return all_whole


def main(arguments):
    if len(arguments) == 2 and arguments[0] in ("--csv", "--jsonl"):
        if not write_table(arguments[1], arguments[0][2:], sys.stdout.buffer):
            print("parse-report: a report was cut short or not there", file=sys.stderr)
            return 1
        return 0
    if arguments:
        print("usage: parse-report.py < REPORT, or parse-report.py --csv|--jsonl RUNS", file=sys.stderr)
        return 2
    items, whole = parse(sys.stdin.buffer.read())
    for item in items:
        sys.stdout.buffer.write(b"\t".join(item) + b"\n")
    if not whole:
        print("parse-report: the report was cut short", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
