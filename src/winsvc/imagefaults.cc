/*
 * Keeps one fault name in a static string, which chooseReaderFault must fill before readerFaultIs
 * and failOnPurpose compare against it.
 */
#include "imagefaults.h"

#include <time.h>

#include <cstdlib>
#include <string>

namespace winsvc {

namespace {

std::string& chosenFault() {
    static std::string fault;
    return fault;
}

}  // namespace

void chooseReaderFault() {
    const char* fault = std::getenv("KESTRANE_READER_FAULT");
    // A std::string cannot be assigned from null.
    chosenFault() = fault == nullptr ? "" : fault;
}

bool readerFaultIs(const char* fault) { return chosenFault() == fault; }

void failOnPurpose(FaultPoint point) {
    const std::string& fault = chosenFault();
    if ((point == FaultPoint::start && fault == "crash-starting") ||
        (point == FaultPoint::read && fault == "crash-reading"))
        __builtin_trap();
    // Never ends; sleeping spends almost no processor time, so the sandbox's RLIMIT_CPU does not
    // cut it short.
    while (point == FaultPoint::read && fault == "hang-reading") {
        const timespec second{1, 0};
        ::nanosleep(&second, nullptr);
    }
}

}  // namespace winsvc
