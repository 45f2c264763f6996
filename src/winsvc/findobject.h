// The unwinder of a static libgcc, built against glibc 2.35 or later, finds
// the loaded object that holds a code address, and the object's table of
// unwinding information (its PT_GNU_EH_FRAME segment), with glibc's
// _dl_find_object, which glibc 2.35 brought. The Linux program runs on 2.34
// too: its link sends the unwinder's calls (-Wl,--wrap=_dl_find_object) to
// the C library's own lookup where the running glibc has one, and else to
// findObjectHolding, which finds the same with dl_iterate_phdr, as libgcc
// itself did before 2.35, so that the program need not load libgcc_s (whose
// start-up asks the processor what it supports, some 80 us a run under a
// hypervisor) for an unwinder a run seldom uses.
#pragma once

#include <dlfcn.h>

namespace winsvc {

// As _dl_find_object: 0, and `result` filled, when a loaded object's
// mapping holds `address`; else -1. The link map is not given (null): the
// unwinder reads the table's address alone.
int findObjectHolding(void* address, dl_find_object* result);

}  // namespace winsvc
