// The client's fixed time bounds, replaceable by tests.
#include <hwhost/ClientDeadlines.h>

#include <atomic>

namespace hwhost {
namespace {

// Each field its own atomic: read on failure paths and lookups, never under a lock.
std::atomic<int64_t> gTryLookupMs{ClientDeadlines{}.tryLookupMs};
std::atomic<int64_t> gHangUpGraceMs{ClientDeadlines{}.hangUpGraceMs};

}  // namespace

ClientDeadlines clientDeadlines() {
    ClientDeadlines d;
    d.tryLookupMs = gTryLookupMs.load(std::memory_order_relaxed);
    d.hangUpGraceMs = gHangUpGraceMs.load(std::memory_order_relaxed);
    return d;
}

void setClientDeadlines(const ClientDeadlines& d) {
    gTryLookupMs.store(d.tryLookupMs, std::memory_order_relaxed);
    gHangUpGraceMs.store(d.hangUpGraceMs, std::memory_order_relaxed);
}

}  // namespace hwhost
