// An in-memory stand-in for the platform layer, for the report tests that
// need a call to answer in a way no real tree gives: a chosen OS version, a
// failing query, a short fixed record. It records what the report did.
#pragma once

#include <string>
#include <vector>

#include "winsvc/winsvc.h"

namespace fake {

struct Layer {
    // What the calls answer.
    std::u16string systemDirectory = u"C:\\Windows\\system32";
    std::u16string startDirectory = u"C:\\start";
    winsvc::DWORD majorVersion = 10, minorVersion = 0;
    std::vector<std::u16string> entries;  // what the enumeration returns, in order
    bool nextFails = false;               // FindNextFileW fails after the first entry
    std::vector<unsigned char> versionBlock;  // empty: no version information
    bool readFails = false;
    bool queryFails = false;
    unsigned rootLength = 52;  // the length the root query reports, pointing at the block's start

    // What the report did.
    std::vector<std::string> calls;  // operation names in call order
    std::u16string currentDirectory;
    std::vector<std::u16string> versionPaths;  // paths given to the size query
    int openSearches = 0;
    std::string output;  // printed text, UTF-16 units narrowed for ASCII checks
};

// The one layer the fake back-end answers from; reset before each test.
Layer& layer();
void reset();

}  // namespace fake
