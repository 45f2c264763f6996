// The floor of a run on an image: the library calls a run makes to read
// what its report needs, in one process, with no child, sandbox or
// messages between them. It opens the image as the reader does (the same
// container libraries, the same block cache, libntfs-3g or wimlib), finds
// the volumes that hold Windows, looks up System32 in the Windows directory,
// reads the version resource of kernel32.dll, lists the names beginning
// with "WUDFx", and reads the version resource of Drivers/Wdf01000.sys,
// printing those versions and names.
//   plainimage IMAGE
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "imagereader/imagecontainer.h"
#include "imagereader/imagetree.h"
#include "winsvc/peversion.h"
#include "winsvc/textcodec.h"

namespace {

using namespace winsvc;

struct NodeReader {
    ImageTree* tree;
    ImageNode* node;
};

long long readFromNode(void* context, std::uint64_t offset, void* buffer, std::size_t length) {
    auto* reader = static_cast<NodeReader*>(context);
    return readNode(*reader->tree, *reader->node, offset, buffer, length);
}

// The UMDF libraries' names, one a line.
bool printLibraries(ImageTree& tree, const ImageNode& system32) {
    return listNode(tree, system32, 0, u"WUDFx", [](std::size_t, std::u16string_view name, bool isDirectory) {
        if (!isDirectory && name.size() >= 5 && name.substr(0, 5) == u"WUDFx")
            std::printf("%s\n", toBytes(name).c_str());
        return true;
    });
}

// The four-part file version of `name` in `directory`, from its version
// resource's fixed part, printed after its name.
bool printVersion(ImageTree& tree, const ImageNode& directory, std::u16string_view name) {
    ImageNode file;
    bool printed = false;
    if (childNode(tree, directory, name, file) == OpenResult::opened) {
        NodeReader reader{&tree, &file};
        std::vector<unsigned char> block;
        void* value = nullptr;
        unsigned length = 0;
        if (readVersionBlockFromReader(readFromNode, &reader, file.size, block) &&
            findRootValue(block.data(), block.size(), &value, &length) && length >= 16) {
            std::uint32_t versions[2];
            std::memcpy(versions, static_cast<const unsigned char*>(value) + 8, sizeof versions);
            std::printf("%s %u.%u.%u.%u\n", toBytes(name).c_str(), versions[0] >> 16, versions[0] & 0xFFFF,
                        versions[1] >> 16, versions[1] & 0xFFFF);
            printed = true;
        }
    }
    releaseNode(tree, file);
    return printed;
}

bool printRuntimeVersion(ImageTree& tree, const ImageNode& system32) {
    ImageNode drivers;
    const bool printed = childNode(tree, system32, u"Drivers", drivers) == OpenResult::opened &&
                         printVersion(tree, drivers, u"Wdf01000.sys");
    releaseNode(tree, drivers);
    return printed;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: plainimage IMAGE\n");
        return 2;
    }
    // The libraries open the image, and the files beside it, by name, from
    // the image's directory, as the reader does.
    std::string path = argv[1];
    const std::size_t slash = path.rfind('/');
    if (slash != std::string::npos) {
        if (::chdir(slash == 0 ? "/" : path.substr(0, slash).c_str()) != 0) return 1;
        path.erase(0, slash + 1);
    }
    const int image = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (image < 0) return 1;
    const ContainerKind kind = imageKind(image);
    loadImageLibraries(kind);
    std::vector<NamedFile> named;
    std::string why;
    ImageTree tree;
    if (!findNamedFiles(kind, image, path, named, why) || !openImageTree(image, named, kind, tree, why)) {
        std::fprintf(stderr, "plainimage: %s\n", why.c_str());
        return 1;
    }
    // As a run's first message counts them; the first is the Windows directory.
    volumesHoldingWindows(tree);
    const ImageNode* windows = windowsDirectory(tree);
    ImageNode system32;
    if (windows == nullptr || (!takeSystemDirectory(tree, systemDirectoryName, system32) &&
                               childNode(tree, *windows, systemDirectoryName, system32) != OpenResult::opened)) {
        std::fprintf(stderr, "plainimage: no Windows\\System32\n");
        return 1;
    }
    // kernel32.dll's version is the one a run reports Windows' to be.
    const bool whole = printVersion(tree, system32, u"kernel32.dll") && printLibraries(tree, system32) &&
                       printRuntimeVersion(tree, system32);
    // As the reader, the rest is left to the exit.
    return whole ? 0 : 1;
}
