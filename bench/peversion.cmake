# The version-resource reader's benchmark, included from bench/CMakeLists.txt.
# Assumes the library target winsvc (which holds src/winsvc/peversion.cc and
# exports src as its include directory). Uses the PE fixtures the tests use,
# and builds them itself when the tests are not part of the build.
#   peversion_bench [fixture-dir]
include(${CMAKE_CURRENT_LIST_DIR}/../tests/fixtures/pe/fixtures.cmake)

peversion_fixtures(peversion_bench_fixture_dir peversion_bench_fixture_images)

add_executable(peversion_bench ${CMAKE_CURRENT_LIST_DIR}/peversion_bench.cc)
target_link_libraries(peversion_bench PRIVATE winsvc)
target_compile_definitions(peversion_bench PRIVATE PEVERSION_FIXTURE_DIR="${peversion_bench_fixture_dir}")
add_dependencies(peversion_bench peversion_fixtures)
