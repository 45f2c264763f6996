// The report's fixed text, as its readers see it, for the tests that check
// the exact bytes of a run.
#pragma once

#include <string>

namespace expected {

inline const std::string banner = "\nKestrane v1.0\nCopyright (c) 2026 the Kestrane authors, MIT licence\n";
inline const std::string credit = "Written by the Kestrane authors\n";
inline const std::string umdfHeader = "\n/--------------------UMDF frameworks---------------------\\\n\n";
inline const std::string kmdfHeader = "\n\n/--------------------KMDF framework---------------------\\\n\n";
inline const std::string sectionEnd = "\n\\--------------------------------------------------------/\n";

// A whole report with these section bodies, LF line ends.
inline std::string report(const std::string& umdfLines, const std::string& kmdfLine = "", bool withCredit = false) {
    return banner + (withCredit ? credit : "") + umdfHeader + umdfLines + sectionEnd + kmdfHeader + kmdfLine +
           sectionEnd;
}

}  // namespace expected
