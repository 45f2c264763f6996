# The version-resource reader's tests, included from tests/CMakeLists.txt in
# the Linux build. Assumes the library target winsvc (which holds
# src/winsvc/peversion.cc and exports src as its include directory) and
# GTest::gtest_main (find_package(GTest)).
include(GoogleTest)
include(${CMAKE_CURRENT_LIST_DIR}/fixtures/pe/fixtures.cmake)

peversion_fixtures(peversion_fixture_dir peversion_fixture_images)

add_executable(peversion_test ${CMAKE_CURRENT_LIST_DIR}/peversion_test.cc)
target_link_libraries(peversion_test PRIVATE winsvc GTest::gtest_main)
target_compile_definitions(peversion_test PRIVATE PEVERSION_FIXTURE_DIR="${peversion_fixture_dir}")
add_dependencies(peversion_test peversion_fixtures)
gtest_discover_tests(peversion_test)
