# Hardened binaries, included from the top-level CMakeLists.txt before any
# target is defined, so that every target is built with these options.
#
# Linux: Debian's hardening set. Stack protector and stack-clash protection,
# fortified libc calls in optimised builds (the checks need the optimiser),
# format strings checked, relocations read-only and bound at start-up, and a
# position-independent executable. tests/release/hardening.sh checks the
# program with hardening-check.
#
# Windows: the stack protector (its runtime, libssp, is linked statically),
# ASLR and DEP (DYNAMIC_BASE, NX_COMPAT), NO_SEH since the program registers
# no structured exception handler, and subsystem and OS versions 6.1, the
# oldest Windows the program runs on. tests/release/pe-flags.sh checks the
# image.
include_guard(GLOBAL)

add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security)

if(WIN32)
    add_link_options(-fstack-protector-strong
        -Wl,--dynamicbase -Wl,--nxcompat -Wl,--no-seh
        -Wl,--major-subsystem-version,6 -Wl,--minor-subsystem-version,1
        -Wl,--major-os-version,6 -Wl,--minor-os-version,1)
else()
    add_compile_options(-fstack-clash-protection)
    # A packager's own -D_FORTIFY_SOURCE level in CMAKE_CXX_FLAGS wins.
    if(NOT CMAKE_CXX_FLAGS MATCHES "_FORTIFY_SOURCE")
        add_compile_options($<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-D_FORTIFY_SOURCE=2>)
    endif()
    add_link_options(-Wl,-z,relro -Wl,-z,now)
    set(CMAKE_POSITION_INDEPENDENT_CODE ON)
endif()
