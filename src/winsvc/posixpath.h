// Windows paths on a POSIX file system that holds a Windows installation:
// "\" and "/" both separate components, and each component names the entry
// of its directory that is equal to it without regard to case, as it would
// on the NTFS volume the installation came from.
//
// A mounted volume may be slow to ask (FUSE, a network share), so what a
// run has read can be kept in a PathMemory: each directory is then read at
// most once, and each component looked up at most once, for the run.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace winsvc {

// The entries of one directory, in the order it returned them: for each,
// one byte that is 'd' for a directory and '-' for anything else, the
// name's bytes, and a zero byte. One string keeps a large directory small.
using Listing = std::string;

// What a run has read. While `active` is false nothing is kept, and every
// lookup asks the file system afresh.
struct PathMemory {
    bool active = false;
    std::string currentDirectory;  // where relative paths start, as the run set it; empty: getcwd
    std::map<std::string, Listing> listings;  // by directory path
    std::map<std::pair<std::string, std::u16string>, std::optional<std::string>> components;
};

bool isSeparator(char16_t c);

// The current directory's POSIX path; empty when it cannot be had.
std::string currentDirectory();

// `directory` and `name` joined by one "/"; `name` alone when `directory`
// is empty (the current directory).
std::string joinPath(const std::string& directory, const std::string& name);

// The entries of `directory` ("." when empty), from `memory` when it has
// read them already; nullptr when the directory cannot be read. Without an
// active memory the entries are read into `scratch`.
const Listing* listingOf(const std::string& directory, PathMemory& memory, Listing& scratch);

// Calls visit(name, isDirectory) for each entry of a listing.
template <class Visit>
void forEachEntry(const Listing& listing, Visit visit) {
    for (std::size_t at = 0; at < listing.size();) {
        const std::size_t end = listing.find('\0', at + 1);
        visit(std::string_view(listing).substr(at + 1, end - at - 1), listing[at] == 'd');
        at = end + 1;
    }
}

// The POSIX path that `path` stands for; nullopt when a component is
// missing. A component is the entry spelled exactly as asked, else the
// first in NTFS order of those equal to it without regard to case. Only the
// path's own components are looked up: no entry's POSIX name is ever taken
// to stand for several of them, even when it holds a "\".
std::optional<std::string> resolvePath(std::u16string_view path, PathMemory& memory);

}  // namespace winsvc
