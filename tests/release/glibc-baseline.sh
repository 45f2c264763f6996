#!/usr/bin/env bash
# Checks that each Linux program given runs on the oldest C library the
# release names, glibc 2.34 (Ubuntu 22.04, RHEL 9): no symbol that objdump -T
# lists is of a GLIBC version above it. Prints each program's highest
# version, and names every symbol above the baseline.
#   glibc-baseline.sh program...
set -euo pipefail
baseline=2.34
[ $# -gt 0 ] || { echo "usage: $0 program..." >&2; exit 2; }
failures=0
for program in "$@"; do
    # "0000... DF *UND* 0000... (GLIBC_2.34) dlopen" -> "2.34 dlopen"
    versions=$(objdump -T "$program" | sed -n 's/.*[( ]GLIBC_\([0-9][0-9.]*\))\{0,1\} \{1,\}\([^ ]*\)$/\1 \2/p' | sort -V -u)
    [ -n "$versions" ] || { echo "FAIL: $program: objdump -T lists no GLIBC symbol" >&2; failures=$((failures + 1)); continue; }
    highest=$(echo "$versions" | cut -d' ' -f1 | sort -V | tail -1)
    echo "$program: highest GLIBC symbol version $highest (baseline $baseline)"
    above=$(echo "$versions" | while read -r version symbol; do
        [ "$(printf '%s\n' "$version" "$baseline" | sort -V | tail -1)" = "$baseline" ] || echo "  $symbol (GLIBC_$version)"
    done)
    if [ -n "$above" ]; then
        echo "FAIL: $program needs a glibc above $baseline for:" >&2
        echo "$above" >&2
        failures=$((failures + 1))
    fi
done
[ "$failures" -eq 0 ]
