#!/usr/bin/env bash
# The Windows program runs on any Windows with nothing to install: it may
# import only KERNEL32, VERSION and the system C runtime.
set -euo pipefail
exe=$1
if [ ! -f "$exe" ]; then
    echo "missing $exe: build it with cmake --workflow --preset windows-x86" >&2
    exit 1
fi
imports=$(i686-w64-mingw32-objdump -p "$exe" | awk '/DLL Name:/ {print toupper($3)}' | sort)
echo "imports:" $imports
unexpected=$(echo "$imports" | grep -vxE 'KERNEL32\.DLL|VERSION\.DLL|MSVCRT\.DLL' || true)
if [ -n "$unexpected" ]; then
    echo "unexpected imports: $unexpected" >&2
    exit 1
fi
