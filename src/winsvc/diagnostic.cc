/*
 * Makes arbitrary bytes fit for one line of text, and writes such lines to descriptor 2. Both text
 * functions walk their input with printableLength, which says how many bytes form the next
 * character to keep: one escapes what it refuses, the other drops it. noteStandardError leaves the
 * stream's device and inode in a function-local static, and writeDiagnostic compares descriptor 2
 * with them; with no note taken it writes unchecked.
 */
#include "diagnostic.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace winsvc {

namespace {

// The length of the printable UTF-8 character at the start of `text`; 0
// when there is none there.
std::size_t printableLength(std::string_view text) {
    // `text` must not be empty, since byte(0) is read at once; both callers loop only while some
    // is left.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char first = byte(0);
    if (first < 0x20 || first == 0x7F) return 0;
    if (first < 0x80) return 1;
    std::size_t length;
    char32_t code;
    // C0 and C1 could only begin overlong forms, and bytes from F5 up only codes above U+10FFFF.
    if (first >= 0xC2 && first <= 0xDF) length = 2, code = first & 0x1Fu;
    else if (first >= 0xE0 && first <= 0xEF) length = 3, code = first & 0x0Fu;
    else if (first >= 0xF0 && first <= 0xF4) length = 4, code = first & 0x07u;
    else return 0;
    if (text.size() < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return 0;
        code = code << 6 | (byte(i) & 0x3Fu);
    }
    // Refuses overlong forms: E0 80 AF decodes to 0x2F, below the 0x800 a three-byte form must
    // reach.
    const char32_t least = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    if ((code >= 0x80 && code <= 0x9F) || code == 0x2028 || code == 0x2029) return 0;
    return length;
}

// Standard error as noteStandardError found it.
struct NotedStream {
    bool noted = false, open = false;
    dev_t device = 0;
    ino_t inode = 0;
};

NotedStream& notedStandardError() {
    static NotedStream noted;
    return noted;
}

}  // namespace

void noteStandardError() {
    NotedStream& noted = notedStandardError();
    struct stat info {};
    noted.noted = true;
    noted.open = ::fstat(STDERR_FILENO, &info) == 0;
    noted.device = info.st_dev;
    noted.inode = info.st_ino;
}

std::string escapedForLine(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    while (!text.empty()) {
        const std::size_t length = printableLength(text);
        if (length == 0) {
            const auto byte = static_cast<unsigned char>(text[0]);
            out += "\\x";
            out += hex[byte >> 4];
            out += hex[byte & 0xF];
            // Steps one byte, not a whole sequence, so that in E2 41 the "A" after the broken lead
            // is kept.
            text.remove_prefix(1);
            continue;
        }
        out.append(text.substr(0, length));
        text.remove_prefix(length);
    }
    return out;
}

std::string sanitisedForLine(std::string_view text, std::size_t limit) {
    std::string out;
    while (!text.empty()) {
        const std::size_t length = printableLength(text);
        if (length == 0) {
            text.remove_prefix(1);
            continue;
        }
        // `out` never grows past `limit`, so the subtraction cannot wrap.
        if (length > limit - out.size()) break;
        out.append(text.substr(0, length));
        text.remove_prefix(length);
    }
    return out;
}

void writeDiagnostic(std::string_view line) {
    const NotedStream& noted = notedStandardError();
    struct stat now {};
    if (noted.noted &&
        (!noted.open || ::fstat(STDERR_FILENO, &now) != 0 || now.st_dev != noted.device || now.st_ino != noted.inode))
        return;
    try {
        const std::string whole = "kestrane: " + std::string(line) + "\n";
        // Kept so that a caller's errno survives the write.
        const int saved = errno;
        ssize_t written;
        do written = ::write(STDERR_FILENO, whole.data(), whole.size());
        while (written < 0 && errno == EINTR);
        errno = saved;
    } catch (...) {
        // Without memory for the line there is nothing to write.
    }
}

}  // namespace winsvc
