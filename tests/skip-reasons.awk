# Run by ctest after its summary (CTEST_CUSTOM_POST_TEST, written into the
# build tree's CTestCustom.cmake by tests/CMakeLists.txt) on its log,
# Testing/Temporary/LastTest.log, which ctest writes as LastTest.log.tmp
# until it ends, after this has run. ctest lists the tests that skipped but not
# why; this prints, for each test that ctest skipped on its output
# (SKIP_REGULAR_EXPRESSION, which gtest_discover_tests sets for GTEST_SKIP),
# the line that gives the reason: the first after GoogleTest's
# "file:line: Skipped", else the first that says "skipped: ".
BEGIN {
    if ((getline line < (ARGV[1] ".tmp")) > 0) ARGV[1] = ARGV[1] ".tmp"
}
/^[0-9]+\/[0-9]+ Test: / { test = $0; sub(/^[0-9]+\/[0-9]+ Test: /, "", test); reason = ""; fallback = ""; after = 0; next }
/^Skip regular expression found in output/ && test != "" {
    if (reason == "") reason = fallback
    if (!printed++) print "Why they skipped:"
    print "\t" test ": " reason
    test = ""
    next
}
after { if (reason == "") reason = $0; after = 0; next }
/: Skipped$/ { after = 1; next }
/skipped: / { if (fallback == "") fallback = $0; next }
