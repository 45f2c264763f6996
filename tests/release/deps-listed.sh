#!/usr/bin/env bash
# Checks that the README's list of dependencies names, as `package`, every
# package that scripts/install-deps.sh installs.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
packages=$(sed -n '/^packages=(/,/^)/p' "$root/scripts/install-deps.sh" | sed '1d;$d')
[ -n "$packages" ] || { echo "FAIL: no packages=( ... ) list in scripts/install-deps.sh" >&2; exit 1; }
missing=()
for package in $packages; do
    grep -qF "\`$package\`" "$root/README.md" || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "FAIL: the README does not name ${missing[*]}, which scripts/install-deps.sh installs" >&2
    exit 1
fi
echo "the README names all $(wc -w <<<"$packages") packages of scripts/install-deps.sh"
