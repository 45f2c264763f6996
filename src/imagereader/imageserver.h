// The image reader: the child process that parses an image for the program
// (imagefs.h). It loads the libraries that read the image, gives up all
// rights but reading the image's files (imagesandbox.h), has a library
// open the image, gives up that right too before it reads the image's
// partition table, its volumes or its files, and answers the program's
// requests (imageprotocol.h) until the program closes the socket. If a
// library crashes or hangs on a hostile image, only this process is lost.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "imagetree.h"

namespace winsvc {

// The directories and files the program holds open in its reader, by id.
struct ImageOpens;
std::shared_ptr<ImageOpens> newImageOpens();

// One request, `length` bytes at `request`, as the reader answers it: the
// reply and its payload, in `answer`. A request it cannot read, or for an
// id it does not hold, is answered as failed. (The reader sends no answer
// to a close: the program waits for none.)
void answerImageRequest(ImageTree& tree, ImageOpens& opens, const unsigned char* request, std::size_t length,
                        std::string& answer);

// Runs in the child of a fork: `socket` is its end of the socket pair,
// `image` the image file open for reading, `name` the image's name in the
// current directory, and `program` the process that forked it. Never returns.
[[noreturn]] void runImageServer(int socket, int image, const std::string& name, pid_t program);

// The same for an image named by URL, whose bytes the fetcher at `fetcher`
// (fetcher.h) gives, `size` of them: a raw disk or volume, or a VHD, VHDX,
// sparse VMDK, QCOW2 or VDI that needs no other file; of any other form it
// says that it is not read over HTTPS. It needs no file: once the
// libraries are loaded, it enters the second step of the sandbox.
[[noreturn]] void runFetchedImageServer(int socket, int fetcher, std::uint64_t size, pid_t program);

}  // namespace winsvc
