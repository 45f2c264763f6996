// The image reader: the child process that parses an image for the program
// (imagefs.h). It loads the libraries that read the image, gives up all
// rights but reading the image's files (imagesandbox.h), has a library
// open the image, gives up that right too before it reads the image's
// partition table, its volumes or its files, and answers the program's
// requests (imageprotocol.h) until the program closes the socket. If a
// library crashes or hangs on a hostile image, only this process is lost.
#pragma once

#include <sys/types.h>

#include <string>

#include "imagetree.h"

namespace winsvc {

// Runs in the child of a fork: `socket` is its end of the socket pair,
// `image` the image file open for reading, `name` the image's name in the
// current directory, and `program` the process that forked it. Never returns.
[[noreturn]] void runImageServer(int socket, int image, const std::string& name, pid_t program);

}  // namespace winsvc
