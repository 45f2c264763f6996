// Faults the image reader commits on purpose, in a build for the tests only
// (KESTRANE_READER_FAULTS): they show that a reader's death, silence or
// misbehaviour costs the report nothing but the reader's answers. The
// environment variable KESTRANE_READER_FAULT names the fault, read once
// before the reader gives up its rights. The program that ships has none of
// this: there every hook is an empty inline function.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "imageprotocol.h"

namespace winsvc {

// Where in its life the reader may fail.
enum class FaultPoint {
    start,  // the image is open, the reader is confined, its first message not yet sent
    read,   // a request to read a file has come
};

// The reader's sandbox, as its two steps leave it.
enum class SandboxStep {
    opening = 1,  // the first: the libraries are about to open the image
    open = 2,     // the second, for good
};

#ifdef KESTRANE_READER_FAULTS
// Takes KESTRANE_READER_FAULT from the environment.
void chooseReaderFault();
// Whether the chosen fault is `fault`.
bool readerFaultIs(const char* fault);
// Commits the chosen fault if it falls at `point`: "crash-starting",
// "crash-reading", "hang-reading".
void failOnPurpose(FaultPoint point);

// "probe" (imageprobe.cc): the reader keeps the program's standard error,
// and after each step tries what the sandbox must refuse it, on its socket,
// its image `image` (named `name`), the program, and the files and the
// process KESTRANE_PROBE_BESIDE, KESTRANE_PROBE_BELOW and
// KESTRANE_PROBE_VICTIM name; it writes one line for each there, as
// "step1 open-beside: refused".
bool keepsStandardError();
void probeSandbox(SandboxStep step, int socket, int image, const char* name, pid_t program);
// "probe-fetcher": the fetcher of an image named by URL (fetcher.h), once
// confined, tries what it must not do to the program, the files, other
// programs and other ports than `port`, a line each, as
// "fetcher exec: refused 1".
void probeFetcherSandbox(pid_t program, unsigned port);
// "missing:SONAME": the library of that soname is not loaded, as where it
// is not installed.
bool libraryHiddenOnPurpose(const char* soname);
#else
inline void chooseReaderFault() {}
inline bool libraryHiddenOnPurpose(const char*) { return false; }
inline void failOnPurpose(FaultPoint) {}
inline bool keepsStandardError() { return false; }
inline void probeSandbox(SandboxStep, int, int, const char*, pid_t) {}
inline void probeFetcherSandbox(pid_t, unsigned) {}
#endif

// A reader that breaks the protocol (imageprotocol.h) rather than dying.
// `answer` is the reply the reader made to `asked`, which named `name`; the
// chosen fault may change it before it goes, or send what it likes itself,
// and then says so by returning true. Each fault comes at the first listing
// unless said otherwise:
//   "short-reply"        fewer bytes than a reply's record;
//   "long-reply"         the listing's entries up to a message's limit, then more;
//   "several-replies"    the search for UMDF libraries ("WUDFx") answered first
//                        by a reply to the request before, naming one more;
//   "listing-stalls"     every listing not ended, asking for the same offset again;
//   "endless-listing"    the search for UMDF libraries never ended, advancing,
//                        every reply full of names that it keeps;
//   "stops-reading"      replies to the requests to come, with their sequence
//                        numbers, of a listing that never ends, and no request
//                        read again;
//   "exits-after-reply"  the answer, then the reader exits;
//   "empty-read"         every read answered with no bytes, as a library read
//                        returning 0 does, and every open without the file's head;
//   "long-head"          the first file opened sent with more of its head
//                        than was asked for;
//   "answers-close"      every close answered, as none is.
#ifdef KESTRANE_READER_FAULTS
bool answerOnPurpose(int socket, const ImageRequest& asked, std::string_view name, std::string& answer);
#else
inline bool answerOnPurpose(int, const ImageRequest&, std::string_view, std::string&) { return false; }
#endif

}  // namespace winsvc
