// What every test of the built programs shares: where a machine cannot
// make what a test needs, the test says why and skips, but under CI (CI
// set in the environment) it fails instead; and its limits on hanging
// stretch for sanitizer builds (KESTRANE_TIME_SCALE), for they are no speed
// goals.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#define SKIP_OR_FAIL_UNDER_CI(reason)                         \
    do {                                                      \
        if (std::getenv("CI") != nullptr) FAIL() << (reason); \
        GTEST_SKIP() << (reason);                             \
    } while (false)

namespace fixture {

// `seconds` in milliseconds, times KESTRANE_TIME_SCALE where it is set.
inline int limitMilliseconds(int seconds) {
    const char* scale = std::getenv("KESTRANE_TIME_SCALE");
    return 1000 * seconds * (scale != nullptr ? std::max(1, std::atoi(scale)) : 1);
}

}  // namespace fixture
