// Where the socket transport's endpoints are found, and what a look at one finds. Objects in
// an endpoint are known by number; the library (hwhost/Endpoint.h) puts binders behind them.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace hwhost {

// Where an endpoint listens, and which life of it: a reused path or pid never answers
// for an endpoint that has died, because the incarnation is checked when connecting.
struct EndpointAddress {
    std::string path;          // "<runtimeDir>/ep/<pid>-<random>", at most 107 bytes
    uint64_t incarnation = 0;  // random, chosen when the endpoint starts listening
};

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
