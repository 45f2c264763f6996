// A small Windows 7 installation, laid out under a directory as a volume
// holds it, and the report the program gives on it.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "expected_report.h"

namespace fixture {

// Under `root`: System32 and drivers in the case Windows gives them, the
// plain WUDFx.dll with a Windows 7 kernel32.dll beside it, and a KMDF runtime
// with a version resource (the PE fixtures of PE_FIXTURES).
inline void layOutInstallation(const std::filesystem::path& root) {
    const std::filesystem::path system = root / "Windows/System32";
    std::filesystem::create_directories(system / "drivers");
    for (const char* name : {"WUDFx.dll", "WUDFx02000.dll", "wudfx01011.dll"}) std::ofstream(system / name);
    std::filesystem::copy_file(std::filesystem::path(PE_FIXTURES) / "kernel32-win7-pe32plus.dll", system / "kernel32.dll");
    std::filesystem::copy_file(std::filesystem::path(PE_FIXTURES) / "typical-pe32plus.dll", system / "drivers/Wdf01000.sys");
}

inline const std::string installationReport = expected::report("\tWUDFX.DLL, Version :1.9\n"
                                                               "\tWUDFX01011.DLL, Version : 1.11\n"
                                                               "\tWUDFX02000.DLL, Version : 2.00\n",
                                                               "\tWdf01000.sys - version: 1.15.123.45\n");

}  // namespace fixture
