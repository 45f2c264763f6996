# The README's example parser of the report, examples/parse-report.py, run on
# the built Linux program's reports (tests/parse_report_test.sh); included
# from tests/CMakeLists.txt. Without python3 it skips (under CI it fails).
add_test(NAME parse_report_example
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/parse_report_test.sh
        $<TARGET_FILE:kestrane> ${PROJECT_SOURCE_DIR}/examples/parse-report.py ${PROJECT_SOURCE_DIR}/sample)
set_tests_properties(parse_report_example PROPERTIES SKIP_RETURN_CODE 77)

# The README's batch recipes and its function that tells a run's outcomes
# apart, extracted from the README and run as written on images that the
# real tools make (tests/batch_recipes_test.sh): with xargs on this machine,
# and with sbatch on a one-node Slurm cluster that the test starts and
# stops. Without the tools they skip (under CI they fail).
if(KESTRANE_IMAGE_SUPPORT)
    foreach(engine xargs slurm)
        set(name batch_recipes)
        if(engine STREQUAL "slurm")
            set(name batch_recipes_slurm)
        endif()
        add_test(NAME ${name}
            COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/batch_recipes_test.sh ${engine} $<TARGET_FILE:kestrane>
                ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/examples/parse-report.py ${PROJECT_SOURCE_DIR}/sample)
        set_tests_properties(${name} PROPERTIES TIMEOUT 120 SKIP_RETURN_CODE 77 SKIP_REGULAR_EXPRESSION "skipped: the batch recipes")
    endforeach()
endif()
