// Faults the image reader commits on purpose, in a build for the tests only
// (KESTRANE_READER_FAULTS): they show that a reader's death, silence or
// misbehaviour costs the report nothing but the reader's answers. The
// environment variable KESTRANE_READER_FAULT names the fault, read once
// before the reader gives up its rights. The program that ships has none of
// this: there every hook is an empty inline function.
#pragma once

#include <sys/types.h>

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
#else
inline void chooseReaderFault() {}
inline void failOnPurpose(FaultPoint) {}
inline bool keepsStandardError() { return false; }
inline void probeSandbox(SandboxStep, int, int, const char*, pid_t) {}
#endif

}  // namespace winsvc
