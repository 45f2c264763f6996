// Faults the image reader commits on purpose, in a build for the tests only
// (KESTRANE_READER_FAULTS): they show that a reader's death, silence or
// misbehaviour costs the report nothing but the reader's answers. The
// environment variable KESTRANE_READER_FAULT names the fault, read once
// before the reader gives up its rights. The program that ships has none of
// this: there every hook is an empty inline function.
#pragma once

namespace winsvc {

// Where in its life the reader may fail.
enum class FaultPoint {
    start,  // the image is open, the reader is confined, its first message not yet sent
    read,   // a request to read a file has come
};

#ifdef KESTRANE_READER_FAULTS
// Takes KESTRANE_READER_FAULT from the environment.
void chooseReaderFault();
// Commits the chosen fault if it falls at `point`: "crash-starting",
// "crash-reading", "hang-reading".
void failOnPurpose(FaultPoint point);
#else
inline void chooseReaderFault() {}
inline void failOnPurpose(FaultPoint) {}
#endif

}  // namespace winsvc
