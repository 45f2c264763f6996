#!/usr/bin/env bash
# The README's example parser, examples/parse-report.py, on the built Linux
# program's reports: the sample installation's, in the Linux program's LF
# form and the Windows program's CR LF form, and with the credit line; an
# installation with nothing to report (whole, no items) against no output at
# all; and the sample's report cut short after every one of its bytes, which
# the parser must call cut short while it passes on the items it read whole.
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

mkdir -p "$work/empty/Windows/System32" "$work/start"
(cd "$work/start" && windir="$work/empty/Windows" "$program") > "$work/empty.report"
: > "$work/none"
parse "$work/empty.report" 0 "$work/none" "an installation without frameworks"
parse "$work/none" 1 "$work/none" "no output"

# Cut on either side of each line end, and after the first byte: the items
# are those of the lines whose line end came before the cut.
size=$(stat -c %s "$work/sample.report")
cuts=(1)
for end in $(LC_ALL=C awk '{ end += length($0) + 1; print end - 1 }' "$work/sample.report"); do
    cuts+=("$end" $((end + 1)))
done
for length in "${cuts[@]}"; do
    [ "$length" -lt "$size" ] || continue
    head -c "$length" "$work/sample.report" > "$work/cut.report"
    whole_lines=$(tr -cd '\n' < "$work/cut.report" | wc -c)
    items=$(head -n "$whole_lines" "$work/sample.report" | grep -c $'^\t' || true)
    head -n "$items" "$work/sample.items" > "$work/cut.items"
    parse "$work/cut.report" 1 "$work/cut.items" "the report cut after $length of $size bytes"
done
[ "$failures" -eq 0 ] && echo "parse-report.py: whole, CR LF, empty and ${#cuts[@]} cut reports"
