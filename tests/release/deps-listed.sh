#!/usr/bin/env bash
# Checks that the list of dependencies in docs/CONTRIBUTING.md ("What the
# test command installs") names, as `package`, every package that
# scripts/install-deps.sh and scripts/install-bench-deps.sh install.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
document="$root/docs/CONTRIBUTING.md"
[ -f "$document" ] || { echo "FAIL: no docs/CONTRIBUTING.md" >&2; exit 1; }
for script in install-deps.sh install-bench-deps.sh; do
    packages=$(sed -n '/^packages=(/,/^)/p' "$root/scripts/$script" | sed '1d;$d')
    [ -n "$packages" ] || { echo "FAIL: no packages=( ... ) list in scripts/$script" >&2; exit 1; }
    missing=()
    for package in $packages; do
        grep -qF "\`$package\`" "$document" || missing+=("$package")
    done
    if [ ${#missing[@]} -gt 0 ]; then
        echo "FAIL: docs/CONTRIBUTING.md does not name ${missing[*]}, which scripts/$script installs" >&2
        exit 1
    fi
    echo "docs/CONTRIBUTING.md names all $(wc -w <<<"$packages") packages of scripts/$script"
done
