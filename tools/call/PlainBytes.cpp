// Raw plain bytes for hwcall's record-carrying methods.
#include "PlainBytes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "ToolSupport.h"

namespace hwcall {
namespace {

// Turns the one --plain-hex= or --plain-file= option of a command into a byte vector of exactly
// the size its record needs, and opens files that a call may both read and write. takePlainBytes
// picks the source by prefix and hands the text after the first '=' to parseHex or readPlainFile.
// Both fill a local vector, so the caller's optional gets a value only once the whole input has
// passed. A wrong length is refused, never padded or cut.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool parseHex(const std::string& text, size_t expected, std::vector<uint8_t>* out) {
    // Checking the length first also makes it even, which keeps text[i + 1] in the loop below
    // within the string. For 24 expected bytes, exactly 48 digits pass.
    if (text.size() != expected * 2) {
        std::fprintf(stderr, "hwcall: --plain-hex needs %zu hex digits (%zu bytes, no separators), not %zu\n",
                     expected * 2, expected, text.size());
        return false;
    }
    out->clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        const int hi = hexDigit(text[i]), lo = hexDigit(text[i + 1]);
        if (hi < 0 || lo < 0) {
            std::fprintf(stderr, "hwcall: --plain-hex: \"%c%c\" at digit %zu is not hex\n", text[i], text[i + 1],
                         i);
            return false;
        }
        // The first digit is the high half: "2f" gives 2 * 16 + 15 = 47.
        out->push_back(static_cast<uint8_t>(hi * 16 + lo));
    }
    return true;
}

bool readPlainFile(const std::string& path, size_t expected, std::vector<uint8_t>* out) {
    const int fd = openInput(path);
    if (fd < 0) return false;
    out->assign(expected + 1, 0);  // one more, to tell a longer file
    size_t got = 0;
    // Ends at end of file or when the buffer is full. With 24 expected the buffer holds 25: a
    // 30-byte file stops at 25 and is reported as more than 24, a 10-byte one as 10.
    while (got < out->size()) {
        const ssize_t n = read(fd, out->data() + got, out->size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            std::fprintf(stderr, "hwcall: cannot read %s: %s\n", path.c_str(), errnoName(errno).c_str());
            close(fd);
            return false;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    if (got != expected) {
        std::fprintf(stderr, "hwcall: --plain-file %s holds %s%zu bytes; the record's plain regions are %zu\n",
                     path.c_str(), got > expected ? "more than " : "", got > expected ? expected : got, expected);
        return false;
    }
    out->resize(expected);
    return true;
}

}  // namespace

bool takePlainBytes(const std::vector<std::string>& options, size_t expected,
                    std::optional<std::vector<uint8_t>>* bytes) {
    bytes->reset();
    bool plain = false;
    for (const std::string& o : options) plain = plain || o.rfind("--plain-hex=", 0) == 0 || o.rfind("--plain-file=", 0) == 0;
    if (!plain) return true;
    if (options.size() != 1) {
        std::fprintf(stderr, "hwcall: --plain-hex or --plain-file gives all the plain bytes: it goes alone\n");
        return false;
    }
    const std::string& o = options[0];
    // Only the first '=' separates, so a path that itself holds '=' stays whole.
    const size_t eq = o.find('=');
    std::vector<uint8_t> out;
    const bool ok = o.rfind("--plain-hex=", 0) == 0 ? parseHex(o.substr(eq + 1), expected, &out)
                                                    : readPlainFile(o.substr(eq + 1), expected, &out);
    if (!ok) return false;
    *bytes = std::move(out);
    return true;
}

int openReadWrite(const std::string& path) {
    // Non-blocking for the open only: a FIFO must not hold the tool (see openInput).
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        std::fprintf(stderr, "hwcall: cannot open %s for reading and writing: %s\n", path.c_str(),
                     errnoName(errno).c_str());
        return -1;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        std::fprintf(stderr, "hwcall: cannot pass %s: it is %s, not a regular file\n", path.c_str(),
                     fileKind(st.st_mode).c_str());
        close(fd);
        return -1;
    }
    // The flag belongs to the open file description, which anyone handed this descriptor shares,
    // so it is cleared before the descriptor goes out.
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) (void)fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

}  // namespace hwcall
