# The planted version library of the Wine tests and the control program that
# picks it up, built at test time by the mingw-w64 i686 compiler from the
# sources in fixtures/planted/ (add_windows_test_program). Included from
# tests/CMakeLists.txt after the target wine_test and its test "wine" are
# defined; runs the planted-library test as a test of its own,
# wine_planted_dll. Without the compiler the test skips and says what to
# install (under CI it fails).
set(planted_sources ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/planted)
set(planted_dir ${CMAKE_CURRENT_BINARY_DIR}/planted)
add_windows_test_program(${planted_dir}/version.dll ${planted_sources}/version.cc -shared -Wl,--kill-at)
add_windows_test_program(${planted_dir}/importer.exe ${planted_sources}/importer.cc -municode -lversion)
target_compile_definitions(wine_test PRIVATE
    PLANTED_VERSION_DLL="${planted_dir}/version.dll"
    PLANTED_IMPORTER_EXE="${planted_dir}/importer.exe")

# Both runs make the same prefix afresh, so they never run at once.
add_test(NAME wine_planted_dll COMMAND wine_test --gtest_filter=Wine.PlantedVersionLibraryStaysUnloaded)
set_tests_properties(wine wine_planted_dll PROPERTIES RESOURCE_LOCK wine_prefix)
# One test in the run: when it skips, so does the run.
set_tests_properties(wine_planted_dll PROPERTIES TIMEOUT 600 LABELS wine SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
