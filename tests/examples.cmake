# The README's example parser of the report, examples/parse-report.py, run on
# the built Linux program's reports (tests/parse_report_test.sh); included
# from tests/CMakeLists.txt. Without python3 it skips (under CI it fails).
add_test(NAME parse_report_example
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/parse_report_test.sh
        $<TARGET_FILE:kestrane> ${PROJECT_SOURCE_DIR}/examples/parse-report.py ${PROJECT_SOURCE_DIR}/sample)
set_tests_properties(parse_report_example PROPERTIES SKIP_RETURN_CODE 77)
