#include "winsvc/findobject.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>

#include <string_view>

namespace {

int aGlobal = 1;

// The lookup that the program's static unwinder makes, against glibc's own
// _dl_find_object (2.35 and later, as on the machine the tests build on):
// the same answer for an address in this program's code and data, in the C
// library, the C++ runtime and the maths library it loads, in a library
// loaded with dlopen, and for none where no object lies.
TEST(FindObject, AnswersAsTheCLibraryDoes) {
    void* zlib = ::dlopen("libz.so.1", RTLD_NOW);
    ASSERT_NE(zlib, nullptr) << ::dlerror();
    int onTheStack = 0;
    const struct {
        const char* what;
        void* address;
    } cases[] = {
        {"this program's code", reinterpret_cast<void*>(&winsvc::findObjectHolding)},
        {"this program's data", &aGlobal},
        {"the C library", reinterpret_cast<void*>(&::dl_iterate_phdr)},
        {"the C++ runtime", ::dlsym(RTLD_DEFAULT, "__cxa_throw")},
        {"the maths library", ::dlsym(RTLD_DEFAULT, "lgamma")},
        {"a library opened with dlopen", ::dlsym(zlib, "zlibVersion")},
        {"the stack", &onTheStack},
        {"address zero", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(c.address != nullptr || std::string_view(c.what) == "address zero");
        dl_find_object expected{}, found{};
        const int theirs = ::_dl_find_object(c.address, &expected);
        const int ours = winsvc::findObjectHolding(c.address, &found);
        ASSERT_EQ(ours, theirs);
        if (theirs != 0) continue;
        EXPECT_EQ(found.dlfo_map_start, expected.dlfo_map_start);
        EXPECT_EQ(found.dlfo_map_end, expected.dlfo_map_end);
        EXPECT_EQ(found.dlfo_eh_frame, expected.dlfo_eh_frame);
        EXPECT_NE(found.dlfo_eh_frame, nullptr);
    }
    ::dlclose(zlib);
}

}  // namespace
