#!/usr/bin/env bash
# The Windows program runs on any Windows with nothing to install, and no
# library it imports may be looked for in its own folder: it may import only
# KnownDLLs, which Windows always takes from the system directory (KERNEL32,
# the system C runtime, and ADVAPI32 should the stack protector's start-up
# need it). The version library is loaded at run time by its full path.
set -euo pipefail
exe=$1
if [ ! -f "$exe" ]; then
    echo "missing $exe: build it with cmake --workflow --preset windows-x86" >&2
    exit 1
fi
imports=$(i686-w64-mingw32-objdump -p "$exe" | awk '/DLL Name:/ {print toupper($3)}' | sort)
echo "imports:" $imports
if [ -z "$imports" ]; then
    echo "no import table found in $exe" >&2
    exit 1
fi
unexpected=$(echo "$imports" | grep -vxE 'KERNEL32\.DLL|MSVCRT\.DLL|ADVAPI32\.DLL' || true)
if [ -n "$unexpected" ]; then
    echo "unexpected imports:" $unexpected >&2
    exit 1
fi
