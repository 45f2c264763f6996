#!/usr/bin/env bash
# The README's example parser, examples/parse-report.py, on the built Linux
# program's reports: the sample installation's, in the Linux program's LF
# form and the Windows program's CR LF form, with the credit line, and as
# PowerShell and other editors save it (UTF-16 either way round and UTF-8,
# each with its byte order mark); an installation with nothing to report
# (whole, no items) against no output at all; and the sample's report cut
# short after every one of its bytes, which the parser must call cut short
# while it passes on the items it read whole. The cuts, and a run that
# wrote no report, also go through its table of a folder of runs, in one
# process, since a start of python3 per cut is most of this test's time.
#   parse_report_test.sh <kestrane> <parse-report.py> <sample directory>
set -euo pipefail
program=${1:?usage: parse_report_test.sh kestrane parse-report.py sample}
parser=${2:?}
sample=${3:?}
if ! command -v python3 > /dev/null; then
    echo "skipped: the example parser needs python3" >&2
    [ -n "${CI:-}" ] && exit 1
    exit 77
fi
if ! command -v iconv > /dev/null; then
    echo "skipped: the UTF-16 reports need iconv (Debian package libc-bin)" >&2
    [ -n "${CI:-}" ] && exit 1
    exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
# parse <report file> <expected status> <expected items file> <what>
parse() {
    local status=0
    python3 "$parser" < "$1" > "$work/items" 2> "$work/errors" || status=$?
    [ "$status" = "$2" ] || fail "$4: exit status $status, not $2 ($(cat "$work/errors"))"
    cmp -s "$work/items" "$3" || fail "$4: items $(cat -A "$work/items" | tr '\n' ' '), not $(cat -A "$3" | tr '\n' ' ')"
}

(cd / && windir="$sample/Windows" "$program") > "$work/sample.report"
(cd / && windir="$sample/Windows" "$program" --credit) > "$work/credit.report"
printf 'umdf\t%s\t%s\n' WUDFX.DLL 1.9 WUDFX01011.DLL 1.11 WUDFX02000.DLL 2.00 > "$work/sample.items"
printf 'kmdf\tWdf01000.sys\t1.11.9200.16384\n' >> "$work/sample.items"
parse "$work/sample.report" 0 "$work/sample.items" "the sample's report"
sed 's/$/\r/' "$work/sample.report" > "$work/crlf.report"
parse "$work/crlf.report" 0 "$work/sample.items" "the sample's report with CR LF"
parse "$work/credit.report" 0 "$work/sample.items" "the sample's report with the credit line"
# PowerShell 5.1's ">" writes UTF-16LE with its mark; Out-File -Encoding
# utf8 writes UTF-8 with one; BigEndianUnicode the other order.
for form in UTF-16LE:ff.fe UTF-16BE:fe.ff UTF-8:ef.bb.bf; do
    mark=\\x${form#*:}
    { printf "${mark//./\\x}"; iconv -f UTF-8 -t "${form%%:*}" "$work/crlf.report"; } > "$work/marked.report"
    parse "$work/marked.report" 0 "$work/sample.items" "the CR LF report in ${form%%:*} with its byte order mark"
done
# Cut inside its last character, a UTF-16 report is still the items before.
{ printf '\xff\xfe'; iconv -f UTF-8 -t UTF-16LE "$work/crlf.report"; } | head -c -1 > "$work/marked.report"
parse "$work/marked.report" 1 "$work/sample.items" "the UTF-16LE report cut inside its last line end"

mkdir -p "$work/empty/Windows/System32" "$work/start"
(cd "$work/start" && windir="$work/empty/Windows" "$program") > "$work/empty.report"
: > "$work/none"
parse "$work/empty.report" 0 "$work/none" "an installation without frameworks"
parse "$work/none" 1 "$work/none" "no output"

# Cut on either side of each line end, and after the first byte: the items
# are those of the lines whose line end came before the cut. Each cut is a
# run of the folder the table reads; the expected rows, flattened one field
# a line, are made from the sample's item lines.
size=$(stat -c %s "$work/sample.report")
mkdir "$work/runs"
: > "$work/expected.rows"
cut=0
# "offset items": a cut just before each line end and just after it, and the
# item lines whole before it.
LC_ALL=C awk 'BEGIN { print 1, 0 }
    { end += length($0) + 1; print end - 1, items + 0; if ($0 ~ /^\t/) items++; print end, items + 0 }' \
    "$work/sample.report" > "$work/cuts"
while read -r length items; do
    [ "$length" -lt "$size" ] || continue
    cut=$((cut + 1))
    printf 'cut after %s of %s bytes' "$length" "$size" > "$work/runs/$cut.image"
    head -c "$length" "$work/sample.report" > "$work/runs/$cut.report"
    { printf 'image cut after %s of %s bytes\nstatus cut short\n' "$length" "$size"
      head -n "$items" "$work/sample.items"; } >> "$work/expected.rows"
done < "$work/cuts"
# A cut of each kind through the parser's standard input too: its exit status.
for length in 1 $(sed -n '2p;$p' "$work/cuts" | cut -d' ' -f1); do
    [ "$length" -lt "$size" ] || length=$((size - 1))
    head -c "$length" "$work/sample.report" > "$work/cut.report"
    whole_lines=$(tr -cd '\n' < "$work/cut.report" | wc -c)
    items=$(head -n "$whole_lines" "$work/sample.report" | grep -c $'^\t' || true)
    head -n "$items" "$work/sample.items" > "$work/cut.items"
    parse "$work/cut.report" 1 "$work/cut.items" "the report cut after $length of $size bytes, on standard input"
done
# A run that wrote no report, which a batch stopped early leaves.
printf 'never run' > "$work/runs/$((cut + 1)).image"
printf 'image never run\nstatus not run\n' >> "$work/expected.rows"

status=0
python3 "$parser" --jsonl "$work/runs" > "$work/table.jsonl" 2> "$work/errors" || status=$?
[ "$status" = 1 ] || fail "the table of cut reports: exit status $status, not 1"
python3 - "$work/table.jsonl" > "$work/rows" <<'PYTHON'
import json, sys
for line in open(sys.argv[1], encoding="utf-8"):
    row = json.loads(line)
    print("image", row["image"])
    print("status", row["status"])
    for item in row["umdf"]:
        print("umdf", item["name"], item["version"], sep="\t")
    if row["kmdf"] is not None:
        print("kmdf", "Wdf01000.sys", row["kmdf"], sep="\t")
PYTHON
cmp -s "$work/rows" "$work/expected.rows" ||
    fail "the table of $cut cut reports: $(diff "$work/expected.rows" "$work/rows" | head -n 20)"
[ "$failures" -eq 0 ] && echo "parse-report.py: whole, CR LF, UTF-16 and UTF-8 with their marks, empty, and $cut cut reports"
