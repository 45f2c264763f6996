# The planted version library of the Wine tests, the control program that
# picks it up and the programs that show each defence against it alone, built
# at test time by the mingw-w64 i686 compiler from the
# sources in fixtures/planted/ (add_windows_test_program). Included from
# tests/CMakeLists.txt after the target wine_test and add_wine_test are
# defined; runs the planted-library test as a test of its own,
# wine_planted_dll. Without the compiler the test skips and says what to
# install (under CI it fails).
set(planted_sources ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/planted)
set(planted_dir ${CMAKE_CURRENT_BINARY_DIR}/planted)
add_windows_test_program(${planted_dir}/version.dll ${planted_sources}/version.cc -shared -Wl,--kill-at)
add_windows_test_program(${planted_dir}/importer.exe ${planted_sources}/importer.cc -municode -lversion)

# The Windows layer's version operations in small programs built from
# src/winsvc/winsvc-win32.cc as the release builds it (the layer's compile
# definitions and the stack protector, whose start-up loads libraries), once
# with both defences of the version library's loading and once with each
# test-only switch that turns one off, or both:
#   layer-both.exe          the full path and the restricted search;
#   layer-full-path.exe     the full path alone;
#   layer-restricted.exe    the restricted search alone, the library loaded
#                           by its bare name;
#   layer-neither.exe       the bare name, the search as it is.
set(layer_sources ${planted_sources}/layer_version.cc
    ${PROJECT_SOURCE_DIR}/src/winsvc/winsvc-win32.cc ${PROJECT_SOURCE_DIR}/src/winsvc/format.cc)
set(layer_options -municode -fstack-protector-strong -D_WIN32_WINNT=0x0601 -DWINVER=0x0601
    -I${PROJECT_SOURCE_DIR}/src)
foreach(variant both:
                full-path:-DKESTRANE_TEST_ONLY_UNRESTRICTED_SEARCH
                restricted:-DKESTRANE_TEST_ONLY_LOAD_BY_BARE_NAME
                neither:-DKESTRANE_TEST_ONLY_UNRESTRICTED_SEARCH,-DKESTRANE_TEST_ONLY_LOAD_BY_BARE_NAME)
    string(REGEX REPLACE ":.*" "" name ${variant})
    string(REGEX REPLACE "^[^:]*:" "" definitions ${variant})
    string(REPLACE "," ";" definitions "${definitions}")
    add_windows_test_program(${planted_dir}/layer-${name}.exe ${layer_sources} ${layer_options} ${definitions})
endforeach()

target_compile_definitions(wine_test PRIVATE
    PLANTED_VERSION_DLL="${planted_dir}/version.dll"
    PLANTED_IMPORTER_EXE="${planted_dir}/importer.exe"
    PLANTED_LAYER_PROGRAMS="${planted_dir}")

# One test in the run: when it skips, so does the run.
add_wine_test(wine_planted_dll Wine.PlantedVersionLibrary* SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
