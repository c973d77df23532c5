// Descriptors of the transport and what a forked child does with them: every descriptor the
// transport opens is recorded, so that a child made by fork closes them all and starts afresh
// instead of reading from its parent's connections.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

#include <hwhost/TransportCalls.h>

namespace hwhost {
namespace transport {

// Guards the transport's process-wide tables (endpoints, exports, remote endpoints, event
// handlers). Held across fork, so a child finds the tables consistent. Never held while
// calling out of the transport, nor while dropping an object that may take it.
std::mutex& tableMutex();

// Counts forks on the child's side: an object made under an earlier count belongs to the
// parent and is left alone (its descriptors are already closed, its locks may be held).
uint64_t forkGeneration();

// One descriptor of the transport: close-on-exec by construction (the caller opens it so),
// closed with its owner, or by a forked child and then never again.
class TrackedFd {
public:
    TrackedFd() = default;
    explicit TrackedFd(int fd);
    ~TrackedFd() { reset(); }
    TrackedFd(TrackedFd&& other) noexcept;
    TrackedFd& operator=(TrackedFd&& other) noexcept;
    TrackedFd(const TrackedFd&) = delete;
    TrackedFd& operator=(const TrackedFd&) = delete;

    int get() const { return mFd; }
    bool ok() const { return mFd >= 0; }
    // True when made by this process (not inherited through fork).
    bool current() const { return mGeneration == forkGeneration(); }
    void reset();

private:
    int mFd = -1;
    uint64_t mGeneration = 0;
};

}  // namespace transport
}  // namespace hwhost
