# The planted version library of the Wine tests and the control program that
# picks it up, built at test time by the mingw-w64 i686 compiler from the
# sources in fixtures/planted/. Included from tests/CMakeLists.txt after the
# target wine_test and its test "wine" are defined; runs the planted-library
# test as a test of its own, wine_planted_dll. Without the compiler the test
# skips and says what to install (under CI it fails).
find_program(KESTRANE_MINGW_CXX i686-w64-mingw32-g++-win32)
set(planted_sources ${CMAKE_CURRENT_SOURCE_DIR}/fixtures/planted)
set(planted_dir ${CMAKE_CURRENT_BINARY_DIR}/planted)
if(KESTRANE_MINGW_CXX)
    set(planted_flags -std=c++20 -O2 -Wall -Wextra -Wpedantic -Wconversion -Wsign-conversion -Wshadow -s -static)
    if(DEFINED ENV{CI})
        list(APPEND planted_flags -Werror)
    endif()
    add_custom_command(OUTPUT ${planted_dir}/version.dll
        COMMAND ${CMAKE_COMMAND} -E make_directory ${planted_dir}
        COMMAND ${KESTRANE_MINGW_CXX} ${planted_flags} -shared -Wl,--kill-at
            -o ${planted_dir}/version.dll ${planted_sources}/version.cc
        DEPENDS ${planted_sources}/version.cc
        COMMENT "Planted version.dll"
        VERBATIM)
    add_custom_command(OUTPUT ${planted_dir}/importer.exe
        COMMAND ${CMAKE_COMMAND} -E make_directory ${planted_dir}
        COMMAND ${KESTRANE_MINGW_CXX} ${planted_flags} -municode
            -o ${planted_dir}/importer.exe ${planted_sources}/importer.cc -lversion
        DEPENDS ${planted_sources}/importer.cc
        COMMENT "Control program importing version.dll"
        VERBATIM)
    add_custom_target(planted_version_dll DEPENDS ${planted_dir}/version.dll ${planted_dir}/importer.exe)
    add_dependencies(wine_test planted_version_dll)
endif()
target_compile_definitions(wine_test PRIVATE
    PLANTED_VERSION_DLL="${planted_dir}/version.dll"
    PLANTED_IMPORTER_EXE="${planted_dir}/importer.exe")

# Both runs make the same prefix afresh, so they never run at once.
add_test(NAME wine_planted_dll COMMAND wine_test --gtest_filter=Wine.PlantedVersionLibraryStaysUnloaded)
set_tests_properties(wine wine_planted_dll PROPERTIES RESOURCE_LOCK wine_prefix)
set_tests_properties(wine_planted_dll PROPERTIES TIMEOUT 600 LABELS wine)
