#!/usr/bin/env bash
# Prints the Windows program's size and the DLLs it imports: it must import
# only KnownDLLs (KERNEL32, the system C runtime; tests/windows-imports.sh).
set -euo pipefail
exe=${1:-build/windows-x86/kestrane.exe}
size=$(stat -c %s "$exe")
printf 'kestrane.exe: %d bytes (%d KiB; aim: 64 KiB or less)\n' "$size" $(((size + 1023) / 1024))
printf 'imports:'
i686-w64-mingw32-objdump -p "$exe" | awk '/DLL Name:/ {printf " %s", $3}'
printf '\n'
