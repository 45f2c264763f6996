// The host file system as a source of directories (dirsource.h): each
// handle is a descriptor, and every lookup is made relative to one
// (openat, fstatat, fdopendir), so the length of a host path never limits
// what can be reached.
#pragma once

#include <sys/stat.h>

#include "dirsource.h"

namespace winsvc {

// The process's current directory as a handle that is never closed: each
// call made through it is relative to whatever directory is current then.
DirectoryHandle hostCurrentDirectory();

// Opens the host directory `path` ("/" or "."), relative to the process's
// current directory.
bool openHostDirectory(const char* path, DirectoryHandle& directory);

// Makes a host directory the process's current directory.
bool makeHostDirectoryCurrent(const DirectoryHandle& directory);

// A host file's identity, size and last change, as fstat gives them.
FileStamp hostFileStamp(const struct stat& info);

// Whether `directory` is a handle of the host file system.
bool isHostHandle(const DirectoryHandle& directory);

}  // namespace winsvc
