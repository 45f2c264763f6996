# shellcheck shell=bash
# Sourced by the benchmarks that need a Windows installation on a volume
# (bench/ntfs.sh, bench/images.sh).
# make_windows_tree ROOT FIXTURES: makes ROOT/Windows/System32 with 3,000
# entries in the case Windows gives them: filler libraries, four UMDF
# libraries, kernel32.dll and drivers/Wdf01000.sys from the PE fixtures
# (build/linux/fixtures/pe). An installation's files and directories last
# changed long before a report is run on it, so every one is dated 2020;
# only what changed long enough ago is kept by a run for its later lookups.
make_windows_tree() {
    local system=$1/Windows/System32
    mkdir -p "$system/drivers"
    (cd "$system" && seq -f 'file%04g.dll' 1 2990 | xargs touch && \
        touch WUDFx.dll WUDFx02000.dll WUDFx01011.dll WUDFPlatform.dll)
    cp "$2/kernel32-win7-pe32plus.dll" "$system/kernel32.dll"
    cp "$2/typical-pe32plus.dll" "$system/drivers/Wdf01000.sys"
    find "$1" -exec touch -d '2020-01-01 00:00:00' {} +
}
