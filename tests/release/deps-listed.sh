#!/usr/bin/env bash
# Checks that the README's list of dependencies names, as `package`, every
# package that scripts/install-deps.sh and scripts/install-bench-deps.sh
# install.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
for script in install-deps.sh install-bench-deps.sh; do
    packages=$(sed -n '/^packages=(/,/^)/p' "$root/scripts/$script" | sed '1d;$d')
    [ -n "$packages" ] || { echo "FAIL: no packages=( ... ) list in scripts/$script" >&2; exit 1; }
    missing=()
    for package in $packages; do
        grep -qF "\`$package\`" "$root/README.md" || missing+=("$package")
    done
    if [ ${#missing[@]} -gt 0 ]; then
        echo "FAIL: the README does not name ${missing[*]}, which scripts/$script installs" >&2
        exit 1
    fi
    echo "the README names all $(wc -w <<<"$packages") packages of scripts/$script"
done
