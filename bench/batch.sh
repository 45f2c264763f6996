#!/usr/bin/env bash
# The README's batch recipe ("Many images") on COUNT images (10,000 by
# default): the sample installation captured into a WIM by wimlib-imagex and
# copied COUNT times under names with a space, then the README's blocks as
# written (the list, the xargs run, the tables), each step's wall time and
# the rows found. Figures only; no thresholds.
#   bench/batch.sh [COUNT]
# Needs build/linux, python3 and wimlib-imagex.
set -euo pipefail
cd "$(dirname "$0")/.."
count=${1:-10000}
build=${BUILD:-build/linux}
[ -x "$build/kestrane" ] || { echo "batch.sh: no $build/kestrane: build it first" >&2; exit 1; }
command -v wimlib-imagex > /dev/null || { echo "batch.sh: needs wimlib-imagex (Debian package wimtools)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/tree" "$work/images"
cp -R sample/Windows "$work/tree/"
wimlib-imagex capture "$work/tree" "$work/sample.wim" Windows --no-acls > /dev/null
for i in $(seq "$count"); do cp "$work/sample.wim" "$work/images/image $i.wim"; done

# block NAME: the code block after the README's line "<!-- NAME -->".
block() {
    awk -v marker="<!-- $1 -->" '
        $0 == marker { inside = 1; next }
        inside && /^    / { print substr($0, 5); started = 1; next }
        inside && started { exit }' README.md
}
settings=$(printf 'images=%q\nout=%q\nparser=%q\nPATH=%q:$PATH\n' \
    "$work/images" "$work/out" "$PWD/examples/parse-report.py" "$(cd "$build" && pwd)")

echo "the README's batch recipe on $count images, $(nproc) cores, load $(cut -d' ' -f1 /proc/loadavg):"
for step in list xargs tables; do
    { printf '%s\n' "$settings"; block "batch: $step"; } > "$work/$step.sh"
    TIMEFORMAT="  $step: %R s"
    time bash "$work/$step.sh"
done 2>&1
echo "  rows: $(wc -l < "$work/out/images.jsonl") in images.jsonl, $(grep -c '"status": "found"' "$work/out/images.jsonl") found"
