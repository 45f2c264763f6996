// The rules of the image reader's two seccomp filters, as libseccomp takes
// them. They are built into BPF when the program is built (sandboxfilters.cc
// writes the programs the reader loads), not at each run: libseccomp spent
// about a quarter of a millisecond of every image's run building each filter
// twice, and loading it as a shared library cost every run, an image read or
// not. imagesandbox.h says what the filters allow.
#pragma once

#include <seccomp.h>

namespace winsvc {

// The rules of the filter loaded before a library opens the image
// (`opening`), or of the one loaded once it is open, added to `filter`
// (made with a default action of EPERM); false when libseccomp refused one.
bool addReaderRules(scmp_filter_ctx filter, bool opening);

// The rules of the fetcher's filter, loaded once it has connected, added
// to `filter` (made with a default action of EPERM).
bool addFetcherRules(scmp_filter_ctx filter);

}  // namespace winsvc
