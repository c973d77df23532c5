// This process's serving endpoint and connections to other processes' endpoints: the seam
// between the registry (which names objects in entry files) and the socket transport.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include <hwbinder/Binder.h>
#include <hwbinder/IBinder.h>
#include <utils/Errors.h>
#include <utils/RefBase.h>

namespace hwhost {

// Where an endpoint listens, and which life of it: a reused path or pid never answers
// for an endpoint that has died, because the incarnation is checked when connecting.
struct EndpointAddress {
    std::string path;          // "<runtimeDir>/ep/<pid>-<random>", at most 107 bytes
    uint64_t incarnation = 0;  // random, chosen when the endpoint starts listening
};

// Makes `binder` reachable from other processes through this process's endpoint, which is
// created on first use under `runtimeDir`/ep/ (runtimeDir already validated by the caller).
// The endpoint holds the binder strongly until unexportBinder. The same binder exported
// twice keeps its object id.
android::status_t exportBinder(const android::sp<android::hardware::BHwBinder>& binder,
                               const std::string& runtimeDir, EndpointAddress* address, uint64_t* objectId);
void unexportBinder(uint64_t objectId);

// A binder living in another process; null when the endpoint is missing, refuses the
// connection, or is another incarnation. For this process's own endpoint, the local binder.
// Bounded as a lookup that does not wait (ClientDeadlines::tryLookupMs).
android::sp<android::hardware::IBinder> connectBinder(const EndpointAddress& address, uint64_t objectId);
// The same within `deadline`, the handshake included. When null, *status says why:
// NAME_NOT_FOUND when the endpoint is absent (no socket, nobody listening, another incarnation)
// or has no such object; else what stopped the lookup (TIMED_OUT, FAILED_TRANSACTION when the
// endpoint closed the connection, as one at its connection cap does), which is no absence.
android::sp<android::hardware::IBinder> connectBinder(const EndpointAddress& address, uint64_t objectId,
                                                      std::chrono::steady_clock::time_point deadline,
                                                      android::status_t* status);

// What one look at an endpoint found. Only kGone and kOtherIncarnation mean the process that
// registered it is dead; the others may be a live process that cannot or will not answer us.
enum class EndpointState {
    kLive,              // answered the handshake for this incarnation
    kGone,              // no socket, or nobody listening on it
    kOtherIncarnation,  // a process of our user closed the handshake for this incarnation
    kRefused,           // a process of another user closed the handshake: it does not admit us
    kNoAnswer,          // no answer within the bound, or closed for a limit
};

struct EndpointProbe {
    EndpointState state = EndpointState::kNoAnswer;
    pid_t peerPid = 0;  // the kernel's record of the listening process, when connected
    uid_t peerUid = 0;
    int error = 0;      // errno of a failed connect, else 0
    size_t connectionCap = 0;  // the cap it named when it refused us for being at it, else 0
};

inline bool isDeadEndpoint(EndpointState s) {
    return s == EndpointState::kGone || s == EndpointState::kOtherIncarnation;
}

// Connects to `address` and makes the handshake, waiting at most `timeoutMs` for the answer.
// Never touches the connection pools or death watches; the connection is closed at once.
EndpointProbe probeEndpoint(const EndpointAddress& address, int timeoutMs);

}  // namespace hwhost
