// The console entry point: the report needs only the argument count. On
// Windows it is the wide-character entry point.
#include "report.h"

#if defined(_WIN32)
int wmain(int argumentCount, wchar_t**) {
    return kestrane::runReport(argumentCount);
}
#else
int main(int argumentCount, char**) {
    return kestrane::runReport(argumentCount);
}
#endif
