// The report run: banner, the two framed sections, and the process state the
// run borrows and puts back.
#pragma once

namespace kestrane {

// Returns the exit status, always 0. `argumentCount` counts the program name.
int runReport(int argumentCount);

// The developer credit line of the banner.
void printDeveloper();

}  // namespace kestrane
