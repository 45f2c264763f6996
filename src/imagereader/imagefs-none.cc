// A build without the libraries that read images: an image file is a file
// like any other, and entering it fails as entering any file does.
#include "imagefs.h"

namespace winsvc {

OpenResult enterImage(const DirectoryHandle&, std::string_view, DirectoryHandle&) { return OpenResult::failed; }

OpenResult enterImageByUrl(std::string& url, DirectoryHandle&) {
    url.assign(url.size(), '\0');
    url.clear();
    return OpenResult::failed;
}

void closeImages() {}

void nameImagesAfter(std::string_view) {}

}  // namespace winsvc
