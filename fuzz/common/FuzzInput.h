// What every call fuzzer shares: the layout of its inputs (which the seed generator writes
// too), stand-in descriptors for a message's handles, and a check that ends the run loudly.
#pragma once

#include <fcntl.h>
#include <hwhost/UniqueFd.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace camres_fuzz {

// A request input: u32 code (little-endian), u8 flags, u8 descriptor count (mod 16), then the
// message as the wire carries it.
constexpr size_t kRequestHeaderBytes = 6;
// A reply input: u8 method (mod kProxyMethods), u8 transport outcome (0: the reply arrives,
// otherwise the call fails with one of the transport's statuses), u8 descriptor count (mod 16),
// then the reply message.
constexpr size_t kReplyHeaderBytes = 3;
constexpr size_t kMaxFds = 16;

inline void require(bool condition, const char* what) {
    if (condition) return;
    fprintf(stderr, "fuzz check failed: %s\n", what);
    abort();
}

// The descriptors a message arrives with: /dev/null stands in for the sender's files.
struct ReceivedFds {
    std::vector<hwhost::UniqueFd> fds;
    std::vector<int> numbers;

    explicit ReceivedFds(size_t count) {
        for (size_t i = 0; i < count; ++i) {
            fds.emplace_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
            require(fds.back().get() >= 0, "open /dev/null");
            numbers.push_back(fds.back().get());
        }
    }

    // Accepted or refused, once its parcel is gone every descriptor must have been closed.
    // No other descriptor is opened meanwhile, so a number cannot have been reused.
    void requireAllClosed() const {
        for (int fd : numbers) {
            if (fcntl(fd, F_GETFD) != -1) {
                fprintf(stderr, "descriptor %d leaked\n", fd);
                abort();
            }
        }
    }
};

inline uint32_t readU32(const uint8_t* p) {
    uint32_t v;
    memcpy(&v, p, sizeof(v));
    return v;
}

inline void appendU32(std::vector<uint8_t>* out, uint32_t v) {
    uint8_t b[4];
    memcpy(b, &v, sizeof(v));
    out->insert(out->end(), b, b + 4);
}

}  // namespace camres_fuzz
