// Windows paths on a POSIX file system that holds a Windows installation:
// "\" and "/" both separate components, and each component names the entry
// of its directory that is equal to it without regard to case, as it would
// on the NTFS volume the installation came from.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace winsvc {

bool isSeparator(char16_t c);

// `directory` and `name` joined by one "/"; `name` alone when `directory`
// is empty (the current directory).
std::string joinPath(const std::string& directory, const std::string& name);

// The POSIX path that `path` stands for; nullopt when a component is
// missing. A component is the entry spelled exactly as asked, else the
// first in NTFS order of those equal to it without regard to case.
std::optional<std::string> resolvePath(std::u16string_view path);

}  // namespace winsvc
