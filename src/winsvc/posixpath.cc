#include "posixpath.h"

#include <time.h>

#include <algorithm>
#include <new>
#include <numeric>
#include <type_traits>

#include "textcodec.h"
#include "winnames.h"

namespace winsvc {

namespace {

bool visitEntriesBeginningNoting(const DirectoryHandle& directory, std::string_view prefix, DirectoryMemory& memory,
                                 EntryVisitor visit, void* context, std::optional<DirectoryStamp>* settled);

// --- What a run remembers --------------------------------------------------

constexpr std::size_t keptListingsAtMost = 8;

// The most spellings of a name tried in place of reading a directory too
// large to keep (at least 192 KiB of names, some 760 entries of the
// longest names or many thousands of usual ones): those of seven letters.
constexpr std::size_t spellingsTriedAtMost = 128;

bool sameState(const DirectoryStamp& a, const DirectoryStamp& b) {
    return isSameDirectory(a, b) && a.changedSeconds == b.changedSeconds &&
           a.changedNanoseconds == b.changedNanoseconds;
}

bool isSettled(const DirectoryStamp& stamp) { return changedLongAgo(stamp.changedSeconds); }

DirectoryMemory::Listing* keptListing(DirectoryMemory& memory, const DirectoryStamp& stamp) {
    const auto kept = std::find_if(memory.listings.begin(), memory.listings.end(),
                                   [&](const DirectoryMemory::Listing& listing) { return sameState(listing.stamp, stamp); });
    return kept == memory.listings.end() ? nullptr : &*kept;
}

// Keeps a listing, making room by forgetting what was used longest ago and
// any earlier state of the same directory.
void keepListing(DirectoryMemory& memory, const DirectoryStamp& stamp, std::string&& entries) {
    auto& listings = memory.listings;
    listings.erase(std::remove_if(listings.begin(), listings.end(),
                                  [&](const DirectoryMemory::Listing& listing) {
                                      return isSameDirectory(listing.stamp, stamp);
                                  }),
                   listings.end());
    const auto bytesKept = [&] {
        return std::accumulate(listings.begin(), listings.end(), std::size_t{0},
                               [](std::size_t total, const auto& listing) { return total + listing.entries.size(); });
    };
    while (!listings.empty() &&
           (listings.size() >= keptListingsAtMost || bytesKept() + entries.size() > directoryMemoryBudget)) {
        listings.erase(std::min_element(listings.begin(), listings.end(), [](const auto& a, const auto& b) {
            return a.lastUse < b.lastUse;
        }));
    }
    listings.push_back(DirectoryMemory::Listing{stamp, std::move(entries), ++memory.uses});
}

char kindByte(EntryKind kind) {
    switch (kind) {
    case EntryKind::directory:
        return 'd';
    case EntryKind::file:
        return '-';
    case EntryKind::unknown:
        break;
    }
    return '?';
}

EntryKind kindFromByte(char byte) {
    if (byte == 'd') return EntryKind::directory;
    if (byte == '-') return EntryKind::file;
    return EntryKind::unknown;
}

// One reading of a directory: each entry goes to the visitor and, while the
// listing may be kept and fits the budget, into `entries`.
struct Reading {
    EntryVisitor visit;
    void* context;
    bool keep;
    bool stopped = false;
    bool failed = false;
    bool tooLarge = false;
    std::size_t bytes = 0;  // as the entries would hold them, kept or not
    std::string entries;
};

// A directory too large to keep, or with no memory to keep it in, is read
// again when it is needed.
void stopKeeping(Reading& reading) {
    reading.keep = false;
    std::string().swap(reading.entries);
}

bool readEntry(void* context, std::string_view name, EntryKind kind) {
    auto& reading = *static_cast<Reading*>(context);
    reading.bytes += name.size() + 2;
    if (!reading.tooLarge && reading.bytes > directoryMemoryBudget) {
        reading.tooLarge = true;
        stopKeeping(reading);
    }
    if (reading.keep) {
        try {
            reading.entries.push_back(kindByte(kind));
            reading.entries.append(name);
            reading.entries.push_back('\0');
        } catch (const std::bad_alloc&) {
            stopKeeping(reading);
        }
    }
    try {
        if (reading.visit(reading.context, name, kind)) return true;
        reading.stopped = true;
    } catch (...) {
        reading.failed = true;
    }
    return false;
}

// Remembers that the directory, as `stamp` says it is, was too large to keep.
void rememberLarge(DirectoryMemory& memory, const DirectoryStamp& stamp) {
    auto& large = memory.large;
    if (std::any_of(large.begin(), large.end(), [&](const DirectoryStamp& each) { return sameState(each, stamp); }))
        return;
    if (large.size() >= keptListingsAtMost) large.erase(large.begin());
    large.push_back(stamp);
}

// --- Looking a component up ------------------------------------------------

// The spellings of `exact` that differ from it in the case of its ASCII
// letters alone, in NTFS order (an upper-case letter before its lower
// case, the first letter deciding first); none when it holds any other
// byte than ASCII, or more spellings than spellingsTriedAtMost.
std::vector<std::string> caseSpellings(const std::string& exact) {
    std::vector<std::size_t> letters;
    for (std::size_t i = 0; i < exact.size(); ++i) {
        const auto byte = static_cast<unsigned char>(exact[i]);
        if (byte >= 0x80) return {};
        if ((byte | 0x20) >= 'a' && (byte | 0x20) <= 'z') letters.push_back(i);
    }
    if (letters.size() >= 64 || (std::size_t{1} << letters.size()) > spellingsTriedAtMost) return {};
    std::vector<std::string> spellings;
    for (std::size_t lowered = 0; lowered < (std::size_t{1} << letters.size()); ++lowered) {
        std::string spelling = exact;
        for (std::size_t i = 0; i < letters.size(); ++i) {
            const bool lower = (lowered >> (letters.size() - 1 - i)) & 1;
            const char letter = spelling[letters[i]];
            spelling[letters[i]] = static_cast<char>(lower ? letter | 0x20 : letter & ~0x20);
        }
        spellings.push_back(std::move(spelling));
    }
    return spellings;
}

// nameIgnoringCase's answer, for a directory too large to keep, from the
// spellings of an ASCII name tried one by one, into `name`: no unit but an
// ASCII letter has an upper case in ASCII, nor is any ASCII unit but a
// letter changed by it, so the entries equal to such a name without regard
// to case are those spelled as it is but for the case of its letters. The
// answer is remembered with the directory's state, for the same lookup
// made again, of a directory that has not changed in the last seconds.
// False, with nothing tried, where the source cannot try a
// spelling, the directory is not known to be too large to keep, or the
// name has too many spellings.
bool nameBySpellings(const DirectoryHandle& directory, const std::string& exact, DirectoryMemory& memory,
                     std::optional<std::string>& name) {
    DirectoryStamp stamp;
    if (directory.methods->holdsEntry == nullptr || memory.large.empty() || !directory.methods->stamp(directory, stamp) ||
        std::none_of(memory.large.begin(), memory.large.end(),
                     [&](const DirectoryStamp& each) { return sameState(each, stamp); }))
        return false;
    const auto answered = std::find_if(memory.foldings.begin(), memory.foldings.end(), [&](const auto& folding) {
        return sameState(folding.stamp, stamp) && folding.asked == exact;
    });
    if (answered != memory.foldings.end()) {
        name = answered->name;
        return true;
    }
    const std::vector<std::string> spellings = caseSpellings(exact);
    if (spellings.empty()) return false;
    name.reset();
    // The exact bytes there, though their lookup found none, are the
    // answer; else the first spelling there.
    if (directory.methods->holdsEntry(directory, exact)) {
        name = exact;
    } else {
        const auto first = std::find_if(spellings.begin(), spellings.end(), [&](const std::string& spelling) {
            return spelling != exact && directory.methods->holdsEntry(directory, spelling);
        });
        if (first != spellings.end()) name = *first;
    }
    // As a listing: one of a directory changed in the last seconds could
    // outlive a change that leaves its time as it was.
    if (!isSettled(stamp)) return true;
    if (memory.foldings.size() >= keptListingsAtMost) memory.foldings.erase(memory.foldings.begin());
    memory.foldings.push_back({stamp, exact, name});
    return true;
}

// The entry of `directory` that `component` names when none is spelled
// `exact`, its exact bytes: the first in NTFS order of those equal to it
// without regard to case. An entry of the exact bytes found now is one the
// exact lookup could not open (a dangling link, say), and is the answer.
// Where the answer is a name that the kept listing of a settled directory
// gave, `settled` is set to that directory's state and `kind` to what the
// listing says the entry is.
struct ListedAnswer {
    std::optional<DirectoryStamp> settled;
    EntryKind kind = EntryKind::unknown;
};

std::optional<std::string> nameIgnoringCase(const DirectoryHandle& directory, std::u16string_view component,
                                            const std::string& exact, DirectoryMemory& memory,
                                            ListedAnswer* listed = nullptr) {
    if (std::optional<std::string> name; nameBySpellings(directory, exact, memory, name)) return name;
    std::optional<std::u16string> best;
    std::string bestBytes;
    EntryKind bestKind = EntryKind::unknown;
    bool exactFound = false;
    std::optional<DirectoryStamp> settled;
    auto visit = [&](std::string_view bytes, EntryKind kind) {
        if (!mayEqualBytes(bytes, exact)) return true;
        if (bytes == exact) {
            exactFound = true;
            bestKind = kind;
            return false;
        }
        std::u16string name = fromBytes(bytes);
        if (equalIgnoringCase(name, component) && (!best || ntfsOrder(name, *best))) {
            best = std::move(name);
            bestBytes = bytes;
            bestKind = kind;
        }
        return true;
    };
    const bool read = visitEntriesBeginningNoting(
        directory, exact, memory,
        [](void* context, std::string_view name, EntryKind kind) { return (*static_cast<decltype(visit)*>(context))(name, kind); },
        &visit, &settled);
    if (listed != nullptr && read && (exactFound || best)) *listed = ListedAnswer{settled, bestKind};
    if (exactFound) return exact;
    if (!read || !best) return std::nullopt;
    return bestBytes;
}

// The directory held for `name` in `parent`'s state, if any.
const DirectoryMemory::HeldDirectory* heldDirectory(const DirectoryMemory& memory, const DirectoryStamp& parent,
                                                    const std::string& name) {
    const auto held = std::find_if(memory.held.begin(), memory.held.end(), [&](const auto& each) {
        return sameState(each.parent, parent) && each.name == name;
    });
    return held == memory.held.end() ? nullptr : &*held;
}

// Holds a copy of `directory`, opened by `name` in `parent`'s state; the
// one held longest is closed to make room.
void holdDirectory(DirectoryMemory& memory, const DirectoryStamp& parent, const std::string& name,
                   const DirectoryHandle& directory) {
    if (directory.methods->duplicate == nullptr || heldDirectory(memory, parent, name) != nullptr) return;
    DirectoryHandle copy;
    if (!directory.methods->duplicate(directory, copy)) return;
    try {
        if (memory.held.size() >= keptListingsAtMost) memory.held.erase(memory.held.begin());
        memory.held.emplace_back(parent, name, copy);
    } catch (const std::bad_alloc&) {
        closeDirectory(copy);
    }
}

// Opens the entry `component` of `parent` with `open`: the exact name with
// one call, however large the directory; only when there is none is the
// directory read. With `exactMissing`, the exact name was just looked up
// and found missing, and is not looked up again.
template <class Handle, class Open>
OpenResult openComponent(const DirectoryHandle& parent, std::u16string_view component, DirectoryMemory& memory,
                         Handle& child, Open open, bool exactMissing = false) {
    const std::string exact = toBytes(component);
    const auto& folded = memory.foldedNames;
    const bool foldedBefore =
        !exactMissing && memory.active && std::find(folded.begin(), folded.end(), exact) != folded.end();
    if (!exactMissing && !foldedBefore) {
        const OpenResult result = open(parent, exact, child);
        if (result != OpenResult::missing) return result;
    }
    // Where the exact name was not looked up, the listing tells whether it
    // is there, and then it is the one opened, as an exact name wins.
    ListedAnswer listed;
    const std::optional<std::string> name = nameIgnoringCase(parent, component, exact, memory, &listed);
    if (!name || (*name == exact && !foldedBefore)) return OpenResult::failed;
    // A directory a settled listing names, opened so before, is held.
    constexpr bool ofDirectory = std::is_same_v<Handle, DirectoryHandle>;
    const bool holdable = ofDirectory && memory.active && listed.settled && listed.kind == EntryKind::directory;
    if constexpr (ofDirectory) {
        if (holdable) {
            const DirectoryMemory::HeldDirectory* held = heldDirectory(memory, *listed.settled, *name);
            if (held != nullptr && held->handle.methods->duplicate(held->handle, child)) return OpenResult::opened;
        }
    }
    const OpenResult found = open(parent, *name, child);
    if constexpr (ofDirectory) {
        if (holdable && found == OpenResult::opened) holdDirectory(memory, *listed.settled, *name, child);
    }
    if (found == OpenResult::opened && *name != exact && memory.active && !foldedBefore) {
        if (memory.foldedNames.size() >= keptListingsAtMost) memory.foldedNames.erase(memory.foldedNames.begin());
        memory.foldedNames.push_back(exact);
    }
    return found == OpenResult::missing ? OpenResult::failed : found;
}

// A component that names a file is entered as a directory where its source
// can enter it (an image file on the host), here and nowhere else.
bool openChildDirectory(const DirectoryHandle& parent, std::u16string_view component, DirectoryMemory& memory,
                        DirectoryHandle& child, bool exactMissing = false) {
    return openComponent(
               parent, component, memory, child,
               [](const DirectoryHandle& from, const std::string& name, DirectoryHandle& to) {
                   const OpenResult result = from.methods->openDirectory(from, name, to);
                   if (result != OpenResult::notDirectory) return result;
                   return from.methods->enterFile == nullptr ? OpenResult::failed
                                                             : from.methods->enterFile(from, name, to);
               },
               exactMissing) == OpenResult::opened;
}

// Whether the first `count` components of `path` lie under `current`.
bool liesUnder(const WindowsPath& path, std::size_t count, const WindowsPath& current) {
    if (path.base != current.base || path.parents != current.parents || current.components.size() > count) return false;
    for (std::size_t i = 0; i < current.components.size(); ++i) {
        if (!equalIgnoringCase(path.components[i], current.components[i])) return false;
    }
    return true;
}

bool isCurrent(const DirectoryHandle& directory, const PathBases& bases) {
    return directory.methods == bases.current.methods && directory.fd == bases.current.fd &&
           directory.state == bases.current.state;
}

// The components from `first` to `count` of `path` as one relative host
// path, or empty when any is no name of its own there.
std::string joinedNames(const WindowsPath& path, std::size_t first, std::size_t count) {
    std::string names;
    for (std::size_t i = first; i < count; ++i) {
        const std::string name = toBytes(path.components[i]);
        if (name.empty() || name.find('/') != std::string::npos || name.find('\0') != std::string::npos) return {};
        if (!names.empty()) names.push_back('/');
        names += name;
    }
    return names;
}

// How many of the components from `first` on, up to `count`, were opened
// from `at` in one call, each spelled as it is, `at` then the last of them:
// all of them, else all but the last (which its case may then be found
// for: `lastMissing` when all of them were missing, which with all but
// the last there says the last is missing as spelled), else none, and the
// walk goes one by one. A path of one component is left to the walk.
std::size_t openedAtOnce(const WindowsPath& path, std::size_t first, std::size_t count, DirectoryHandle& at,
                         bool& owned, bool& lastMissing) {
    lastMissing = false;
    if (at.methods->openDirectoryPath == nullptr || count < first + 2) return 0;
    bool allMissing = false;
    for (std::size_t end = count; end >= first + 2 && end + 1 >= count; --end) {
        const std::string names = joinedNames(path, first, end);
        DirectoryHandle next;
        const OpenResult result = names.empty() ? OpenResult::failed : at.methods->openDirectoryPath(at, names, next);
        if (end == count) allMissing = result == OpenResult::missing;
        if (result != OpenResult::opened) continue;
        if (owned) closeDirectory(at);
        at = next;
        owned = true;
        lastMissing = end < count && allMissing;
        return end - first;
    }
    return 0;
}

// Opens the directory that the first `count` components of `path` name. The
// caller closes the handle it gets; closing the current directory's own,
// which it may be, leaves that open.
bool walk(const WindowsPath& path, std::size_t count, const PathBases& bases, DirectoryMemory& memory,
          DirectoryHandle& directory) {
    DirectoryHandle at;
    bool owned = false;
    std::size_t first = 0;
    std::size_t parents = path.parents;
    if (path.base != WindowsPath::Base::current && bases.currentPath != nullptr &&
        liesUnder(path, count, *bases.currentPath)) {
        // As Windows does: a full path under the current directory is looked
        // up from the current directory's handle.
        at = bases.current;
        first = bases.currentPath->components.size();
        parents = 0;
    } else if (path.base == WindowsPath::Base::root) {
        if (bases.openRoot == nullptr || !bases.openRoot(at)) return false;
        owned = true;
    } else {
        at = path.base == WindowsPath::Base::start      ? bases.start
             : path.base == WindowsPath::Base::urlImage ? bases.urlImage
                                                        : bases.current;
    }
    if (at.methods == nullptr) return false;

    const auto step = [&](std::u16string_view component, bool byName, bool exactMissing = false) {
        DirectoryHandle next;
        const bool opened = byName ? openChildDirectory(at, component, memory, next, exactMissing)
                                   : at.methods->openDirectory(at, toBytes(component), next) == OpenResult::opened;
        if (owned) closeDirectory(at);
        at = next;
        owned = opened;
        return opened;
    };
    for (std::size_t i = 0; i < parents; ++i) {
        if (!step(u"..", false)) return false;
    }
    bool lastMissing = false;
    first += openedAtOnce(path, first, count, at, owned, lastMissing);
    for (std::size_t i = first; i < count; ++i) {
        if (!step(path.components[i], true, lastMissing && i == first)) return false;
    }
    // The start directory is never handed out, as the caller closes what it
    // gets; the current directory may be, when closing leaves it open.
    if (!owned && !(bases.currentClosesOpen && isCurrent(at, bases)) && !step(u".", false)) return false;
    directory = at;
    return true;
}

}  // namespace

bool isSeparator(char16_t c) { return c == u'/' || c == u'\\'; }

bool changedLongAgo(std::int64_t changedSeconds) {
    timespec now{};
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return false;
    return changedSeconds < static_cast<std::int64_t>(now.tv_sec) - settledSeconds;
}

bool pathLiesUnder(const WindowsPath& path, const WindowsPath& directory) {
    return liesUnder(path, path.components.size(), directory);
}

std::optional<WindowsPath> parseWindowsPath(std::u16string_view text) {
    if (text.find_first_not_of(u' ') == std::u16string_view::npos) return std::nullopt;
    WindowsPath path;
    path.endsInSeparator = isSeparator(text.back());
    if (text.substr(0, startDirectoryPrefix.size()) == startDirectoryPrefix) {
        path.base = WindowsPath::Base::start;
        text.remove_prefix(startDirectoryPrefix.size());
    } else if (text.substr(0, urlImagePrefix.size()) == urlImagePrefix) {
        path.base = WindowsPath::Base::urlImage;
        text.remove_prefix(urlImagePrefix.size());
    } else if (isSeparator(text[0])) {
        path.base = WindowsPath::Base::root;
    }
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = start;
        while (end < text.size() && !isSeparator(text[end])) ++end;
        std::u16string_view component = text.substr(start, end - start);
        start = end + 1;
        if (component.empty() || component == u".") continue;
        if (component == u"..") {
            if (!path.components.empty()) path.components.pop_back();
            else if (path.base != WindowsPath::Base::root) ++path.parents;
            continue;
        }
        if (start > text.size()) {
            // The last component loses every trailing dot and space.
            while (!component.empty() && (component.back() == u'.' || component.back() == u' '))
                component.remove_suffix(1);
        } else if (component.back() == u'.') {
            // One that a separator follows loses one trailing dot.
            component.remove_suffix(1);
        }
        // Nothing, or only dots, left: nothing to look up.
        if (component.find_first_not_of(u'.') != std::u16string_view::npos) path.components.emplace_back(component);
    }
    return path;
}

WindowsPath appendRelative(const WindowsPath& current, const WindowsPath& relative) {
    WindowsPath path = current;
    for (std::size_t i = 0; i < relative.parents; ++i) {
        if (!path.components.empty()) path.components.pop_back();
        else if (path.base != WindowsPath::Base::root) ++path.parents;
    }
    path.components.insert(path.components.end(), relative.components.begin(), relative.components.end());
    return path;
}

namespace {

// As visitEntries; `settled`, when given, is set to the directory's state
// where the entries visited are a kept listing's, or one kept now: those of
// a settled directory in that state.
bool visitEntriesNoting(const DirectoryHandle& directory, DirectoryMemory& memory, EntryVisitor visit, void* context,
                        std::optional<DirectoryStamp>* settled) {
    if (directory.methods == nullptr) return false;
    DirectoryStamp stamp;
    const bool stamped = memory.active && directory.methods->stamp(directory, stamp);
    if (stamped) {
        if (DirectoryMemory::Listing* kept = keptListing(memory, stamp)) {
            if (settled != nullptr) *settled = stamp;
            kept->lastUse = ++memory.uses;
            const std::string& entries = kept->entries;
            for (std::size_t at = 0; at < entries.size();) {
                const std::size_t end = entries.find('\0', at + 1);
                if (!visit(context, std::string_view(entries).substr(at + 1, end - at - 1), kindFromByte(entries[at])))
                    break;
                at = end + 1;
            }
            return true;
        }
    }
    Reading reading{visit, context, stamped && isSettled(stamp), false, false, false, 0, {}};
    const bool whole = directory.methods->list(directory, readEntry, &reading);
    if (reading.failed) return false;
    if (!whole) return false;
    if (stamped && reading.tooLarge) {
        try {
            rememberLarge(memory, stamp);
        } catch (const std::bad_alloc&) {
            // Not remembered: a name's case is found by reading it again.
        }
    }
    if (reading.keep && !reading.stopped) {
        try {
            keepListing(memory, stamp, std::move(reading.entries));
            if (settled != nullptr) *settled = stamp;
        } catch (const std::bad_alloc&) {
            // Not kept: it is read again when needed.
        }
    }
    return true;
}

bool visitEntriesBeginningNoting(const DirectoryHandle& directory, std::string_view prefix, DirectoryMemory& memory,
                                 EntryVisitor visit, void* context, std::optional<DirectoryStamp>* settled) {
    if (directory.methods == nullptr) return false;
    if (prefix.empty() || directory.methods->listBeginning == nullptr)
        return visitEntriesNoting(directory, memory, visit, context, settled);
    // A listing kept whole answers as well; a range read alone is not kept.
    DirectoryStamp stamp;
    if (memory.active && directory.methods->stamp(directory, stamp) && keptListing(memory, stamp) != nullptr)
        return visitEntriesNoting(directory, memory, visit, context, settled);
    Reading reading{visit, context, false, false, false, false, 0, {}};
    const bool whole = directory.methods->listBeginning(directory, prefix, readEntry, &reading);
    return !reading.failed && whole;
}

}  // namespace

bool visitEntries(const DirectoryHandle& directory, DirectoryMemory& memory, EntryVisitor visit, void* context) {
    return visitEntriesNoting(directory, memory, visit, context, nullptr);
}

bool visitEntriesBeginning(const DirectoryHandle& directory, std::string_view prefix, DirectoryMemory& memory,
                           EntryVisitor visit, void* context) {
    return visitEntriesBeginningNoting(directory, prefix, memory, visit, context, nullptr);
}

bool openPathDirectory(const WindowsPath& path, const PathBases& bases, DirectoryMemory& memory,
                       DirectoryHandle& directory) {
    return walk(path, path.components.size(), bases, memory, directory);
}

OpenResult openPathFile(const WindowsPath& path, const PathBases& bases, DirectoryMemory& memory,
                        const FileStamp* known, FileHandle& file) {
    if (path.components.empty() || path.endsInSeparator) return OpenResult::failed;
    DirectoryHandle parent;
    if (!walk(path, path.components.size() - 1, bases, memory, parent)) return OpenResult::failed;
    const OpenResult result = openComponent(parent, path.components.back(), memory, file,
                                            [known](const DirectoryHandle& from, const std::string& name, FileHandle& to) {
                                                return from.methods->openFile(from, name, known, to);
                                            });
    closeDirectory(parent);
    return result;
}

}  // namespace winsvc
