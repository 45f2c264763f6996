#include "findobject.h"

#include <link.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

namespace winsvc {

namespace {

struct Search {
    std::uintptr_t address;
    std::uintptr_t pageMask;
    dl_find_object* result;
    bool found;
};

// One loaded object, as the loader maps it: from the page its first
// loadable segment begins in to the last byte its last one takes in
// memory, any gap between them included.
int visitObject(dl_phdr_info* info, std::size_t, void* context) {
    auto& search = *static_cast<Search*>(context);
    std::uintptr_t start = UINTPTR_MAX, end = 0, unwindTable = 0;
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[i];
        const std::uintptr_t at = info->dlpi_addr + segment.p_vaddr;
        if (segment.p_type == PT_GNU_EH_FRAME) unwindTable = at;
        if (segment.p_type != PT_LOAD) continue;
        if ((at & search.pageMask) < start) start = at & search.pageMask;
        if (at + segment.p_memsz > end) end = at + segment.p_memsz;
    }
    if (search.address < start || search.address >= end) return 0;
    search.result->dlfo_flags = 0;
    search.result->dlfo_map_start = reinterpret_cast<void*>(start);
    search.result->dlfo_map_end = reinterpret_cast<void*>(end);
    search.result->dlfo_link_map = nullptr;
    search.result->dlfo_eh_frame = reinterpret_cast<void*>(unwindTable);
    search.found = true;
    return 1;
}

}  // namespace

int findObjectHolding(void* address, dl_find_object* result) {
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    Search search{reinterpret_cast<std::uintptr_t>(address), ~(page - 1), result, false};
    ::dl_iterate_phdr(visitObject, &search);
    return search.found ? 0 : -1;
}

}  // namespace winsvc

#ifdef KESTRANE_WRAP_FIND_OBJECT
namespace {

using FindObject = int (*)(void*, dl_find_object*);

// The C library's own lookup, where it has one (2.35 and later: nearly every
// system the program runs on), found by name as the program starts, so
// that no reference to it is linked in and no lookup by name is made while
// an exception unwinds. Until it is found, and on 2.34, ours answers.
FindObject cLibraryFindObject() {
    FindObject found = nullptr;
    void* const address = ::dlsym(RTLD_DEFAULT, "_dl_find_object");
    static_assert(sizeof found == sizeof address);
    if (address != nullptr) std::memcpy(&found, &address, sizeof found);
    return found;
}

const FindObject cLibraryLookup = cLibraryFindObject();

}  // namespace

// The static unwinder's calls of _dl_find_object, which the link sends here;
// the name is the one the linker's --wrap gives.
// NOLINTNEXTLINE(bugprone-reserved-identifier)
extern "C" int __wrap__dl_find_object(void* address, dl_find_object* result) {
    if (cLibraryLookup != nullptr) return cLibraryLookup(address, result);
    return winsvc::findObjectHolding(address, result);
}
#endif
