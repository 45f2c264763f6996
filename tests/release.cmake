# Checks of the built artefacts themselves, included from tests/CMakeLists.txt:
# the Linux program's hardening. (The Windows program's image flags are a
# test of the windows-x86 build.) .ci/run runs the same scripts as steps of
# their own, together with the package, reproducibility and signing checks
# of tests/release/.
add_test(NAME hardening COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/release/hardening.sh $<TARGET_FILE:kestrane>)
