#!/usr/bin/env bash
# Checks that the list of dependencies in docs/CONTRIBUTING.md ("What the
# test command installs") names, as `package`, every package that
# scripts/install-deps.sh installs.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
document="$root/docs/CONTRIBUTING.md"
packages=$(sed -n '/^packages=(/,/^)/p' "$root/scripts/install-deps.sh" | sed '1d;$d')
[ -n "$packages" ] || { echo "FAIL: no packages=( ... ) list in scripts/install-deps.sh" >&2; exit 1; }
[ -f "$document" ] || { echo "FAIL: no docs/CONTRIBUTING.md" >&2; exit 1; }
missing=()
for package in $packages; do
    grep -qF "\`$package\`" "$document" || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "FAIL: docs/CONTRIBUTING.md does not name ${missing[*]}, which scripts/install-deps.sh installs" >&2
    exit 1
fi
echo "docs/CONTRIBUTING.md names all $(wc -w <<<"$packages") packages of scripts/install-deps.sh"
