# Checks of the built artefacts themselves, included from tests/CMakeLists.txt
# and labelled release: the Linux program's hardening and the glibc it
# needs, and the version numbers in the Windows program's resources. (The
# Windows program's image flags are a test of the windows-x86 build.)
# .ci/run runs the same scripts as steps of their own, together with the
# package, reproducibility and signing checks of tests/release/.
add_test(NAME hardening COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/release/hardening.sh $<TARGET_FILE:kestrane>)
set_tests_properties(hardening PROPERTIES SKIP_RETURN_CODE 77 LABELS release)

# The released program (the C++ runtime linked in) needs no glibc above the
# baseline the documentation names. A build that links the runtime shared
# is a distribution's, for its own C library, and the sanitizers' runtimes
# need a newer one.
if(KESTRANE_STATIC_CXX_RUNTIME)
    add_test(NAME glibc_baseline COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/release/glibc-baseline.sh $<TARGET_FILE:kestrane>)
    set_tests_properties(glibc_baseline PROPERTIES LABELS release)
endif()

add_kestrane_test(version_resource_test release/version_resource_test.cc)
target_link_libraries(version_resource_test PRIVATE winsvc)
target_compile_definitions(version_resource_test PRIVATE
    KESTRANE_WINDOWS_EXE="${KESTRANE_WINDOWS_EXE}"
    PROJECT_VERSION_MAJOR=${PROJECT_VERSION_MAJOR}
    PROJECT_VERSION_MINOR=${PROJECT_VERSION_MINOR}
    PROJECT_VERSION_PATCH=${PROJECT_VERSION_PATCH})
gtest_discover_tests(version_resource_test PROPERTIES LABELS release)

# docs/CONTRIBUTING.md names every package that scripts/install-deps.sh
# installs.
add_test(NAME dependencies_listed COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/release/deps-listed.sh)
set_tests_properties(dependencies_listed PROPERTIES LABELS release)
