// What the transport tests' peer process serves, shared by the peer and the tests.
#pragma once

#include <cstdint>

namespace transport_test {

enum PeerCode : uint32_t {
    kEcho = 1,          // data: uint32 n, n bytes -> reply: the same
    kReadFd = 2,        // data: native handle with one fd -> reply: cstring of its content
    kIdentity = 3,      // reply: int32 calling pid, uint32 calling uid
    kBlock = 4,         // writes "B\n" to the peer's stdout, then never returns
    kFail = 5,          // returns PERMISSION_DENIED without a reply
    kFdCount = 6,       // reply: uint32 descriptors open in the peer
    kSendFd = 7,        // data: cstring -> reply: native handle of a memfd holding it
    kCount = 8,         // reply: uint32 transactions received before this one
    kEchoBuffer = 9,    // data: root buffer of n bytes (n first as uint64) -> reply: the same buffer
    kForkReplyFds = 10, // forks -> reply: uint32 kSendFd's memfds open in the child (exec not called)
    kSpin = 11,         // data: uint32 n -> busy for n microseconds; reply: nothing
    kFailWith = 12,     // data: int32 status -> returns it without a reply
};

}  // namespace transport_test
