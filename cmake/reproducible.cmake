# Reproducible artefacts, included from the top-level CMakeLists.txt before
# any target is defined: the same sources give the same kestrane.exe, Linux
# program and packages, wherever the tree is and whenever it is built.
#
# KESTRANE_SOURCE_DATE_EPOCH is the time every dated thing in the packages
# carries: SOURCE_DATE_EPOCH from the environment when given, else the time of
# the last commit, else a fixed time (a tree with neither). The commit time
# comes from packaging/commit-time in a release tarball, where git archive
# has written it (export-subst in .gitattributes), and from git in a clone,
# where that file holds git's placeholder; the file goes first, so that a
# tarball unpacked inside another repository is not dated by that one's
# commit. A tarball and a clone of one commit so give the same packages.
# cmake/packaging.cmake hands the time to CPack.
include_guard(GLOBAL)

set(KESTRANE_SOURCE_DATE_EPOCH_FALLBACK 1767225600)  # 2026-01-01 00:00:00 UTC
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/commit-time archived_commit_time LIMIT_COUNT 1)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/packaging/commit-time)
if(DEFINED ENV{SOURCE_DATE_EPOCH} AND "$ENV{SOURCE_DATE_EPOCH}" MATCHES "^[0-9]+$")
    set(KESTRANE_SOURCE_DATE_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
elseif(archived_commit_time MATCHES "^[0-9]+$")
    set(KESTRANE_SOURCE_DATE_EPOCH ${archived_commit_time})
else()
    find_program(KESTRANE_GIT git)
    set(commit_time "")
    if(KESTRANE_GIT)
        execute_process(COMMAND ${KESTRANE_GIT} -C ${PROJECT_SOURCE_DIR} log -1 --format=%ct
            OUTPUT_VARIABLE commit_time OUTPUT_STRIP_TRAILING_WHITESPACE
            ERROR_QUIET RESULT_VARIABLE git_status)
        if(NOT git_status EQUAL 0)
            set(commit_time "")
        endif()
    endif()
    if(commit_time MATCHES "^[0-9]+$")
        set(KESTRANE_SOURCE_DATE_EPOCH ${commit_time})
    else()
        set(KESTRANE_SOURCE_DATE_EPOCH ${KESTRANE_SOURCE_DATE_EPOCH_FALLBACK})
    endif()
endif()
message(STATUS "SOURCE_DATE_EPOCH of the artefacts: ${KESTRANE_SOURCE_DATE_EPOCH}")

# The source and build directories are not recorded in the binaries (debug
# information, __FILE__): the sources appear as ./src/..., a build directory
# outside the source tree as build/...; one inside it is covered by the first.
add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}=.)
cmake_path(IS_PREFIX PROJECT_SOURCE_DIR "${PROJECT_BINARY_DIR}" NORMALIZE binary_dir_inside)
if(NOT binary_dir_inside)
    add_compile_options(-ffile-prefix-map=${PROJECT_BINARY_DIR}=build)
endif()

if(WIN32)
    # No link time in the image; the checksum is then a function of the bytes.
    add_link_options(-Wl,--no-insert-timestamp)
endif()
