// The reader's look at the signatures of the forms it does not read, and the
// program's cleaning of the text it prints of what a reader sends: any
// bytes, at any length. A form found has words; the text made for a line
// holds no byte that could break it, and stays within its limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "imagereader/imagesignatures.h"
#include "winsvc/diagnostic.h"

namespace {

// Whether `text` holds a byte that is a control character, as a line on
// standard error may not.
bool holdsControl(const std::string& text) {
    for (const char byte : text) {
        const auto unit = static_cast<unsigned char>(byte);
        if (unit < 0x20 || unit == 0x7F) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const winsvc::ImageForm form = winsvc::formOfBytes(data, size);
    if (form != winsvc::ImageForm::unknown && winsvc::formDescription(static_cast<std::uint32_t>(form)) == nullptr)
        std::abort();
    std::uint32_t number = 0;
    if (size >= sizeof number) std::memcpy(&number, data, sizeof number);
    if (const char* words = winsvc::formDescription(number); words != nullptr && std::strchr(words, '\n') != nullptr)
        std::abort();
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::size_t limit = size == 0 ? 0 : data[0];
    const std::string sanitised = winsvc::sanitisedForLine(text, limit);
    if (sanitised.size() > limit || holdsControl(sanitised)) std::abort();
    const std::string escaped = winsvc::escapedForLine(text);
    if (holdsControl(escaped) || escaped.size() < size) std::abort();
    return 0;
}
