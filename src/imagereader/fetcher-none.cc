// The fetcher of a build made without libcurl's headers: every image but
// one named by URL is read, and of that one the program hears at once why
// it is not.
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include "fetcher.h"
#include "httpsurl.h"

namespace winsvc {

void runFetcher(int /*reader*/, int notes, std::string& url, std::uint16_t /*port*/, int /*milliseconds*/,
                pid_t program) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    wipe(url);
    if (::getppid() != program) ::_exit(1);
    FetchNote note{};
    note.cause = FetchCause::notBuilt;
    ::send(notes, &note, sizeof note, MSG_NOSIGNAL);
    ::_exit(0);
}

}  // namespace winsvc
