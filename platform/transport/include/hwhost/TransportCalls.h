// What the platform library asks of the socket transport: this process's endpoints, the
// connections to other processes' endpoints, sending a transaction to another process's object
// and reading its reply, the binder threads, and fork bookkeeping. The transport knows objects
// by number and moves bytes and descriptors only; binders and parcels stay on the library's side.
#pragma once

#include <hwhost/TransportDispatch.h>
#include <hwhost/TransportEndpoint.h>
#include <hwhost/UniqueFd.h>
#include <sys/uio.h>
#include <utils/Errors.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace hwhost {
namespace transport {

class RemoteEndpoint;

// This process's endpoint under `runtimeDir` (already validated by the caller), made and
// listening on first use: its address goes to *address.
android::status_t listenAt(const std::string& runtimeDir, EndpointAddress* address);
// True when `address` is one of this process's own endpoints, in this incarnation.
bool isLocalEndpoint(const EndpointAddress& address);
// For an unexport of `objectId`: every connection's slot that holds a target found for it is
// emptied, its reference moved to *out (for the caller to release outside every lock).
void takeCachedTargets(uint64_t objectId, std::vector<void*>* out);

// Another process's endpoint at `address`, once it has answered within `deadline` that it
// exports `objectId` (never 0, never this process's own endpoint); null when it does not, and
// *status says why: NAME_NOT_FOUND when the endpoint is absent (no socket, nobody listening,
// another incarnation) or has no such object; else what stopped the lookup (TIMED_OUT,
// FAILED_TRANSACTION when the endpoint closed the connection, as one at its connection cap
// does), which is no absence. One endpoint per address while it lives.
std::shared_ptr<RemoteEndpoint> connectRemote(const EndpointAddress& address, uint64_t objectId,
                                              std::chrono::steady_clock::time_point deadline,
                                              android::status_t* status);
// What the library keeps with `endpoint` (Upcalls::makeRemoteObjects).
RemoteObjects& remoteObjects(RemoteEndpoint& endpoint);

// Reads a reply while its connection is held: `payload` lives until the reader returns, and
// the reader owns `fds`. `descriptorsBad` says the descriptors do not match what the peer
// described (the reply must be refused). Its status is the transaction's result.
using ReplyReader = android::status_t (*)(void* context, const uint8_t* payload, size_t length,
                                          std::vector<UniqueFd> fds, bool descriptorsBad);

// Sends one flattened transaction (its bytes in `pieces`, in order) on a connection of `endpoint`'s pool and, unless one-way,
// waits on that connection for its reply on the calling thread. DEAD_OBJECT once the peer is
// gone; the peer's status for an error reply; else what `reader` returns.
android::status_t transactRemote(RemoteEndpoint& endpoint, uint64_t objectId, uint32_t code,
                                 uint32_t flags, const iovec* pieces, size_t pieceCount,
                                 const int* fds, size_t fdCount, ReplyReader reader, void* context);
// True once the peer is gone, or when the endpoint was inherited through fork.
bool isRemoteDead(const RemoteEndpoint& endpoint);
// True when the endpoint was inherited through fork: its locks and those of what the library
// keeps with it (its proxies) are the parent's and may have been held at the fork, so nothing
// in the child may take them.
bool isRemoteInherited(const RemoteEndpoint& endpoint);

// A per-thread buffer to flatten an outgoing parcel into: reusing it spares a large call the
// allocation and page faults of a fresh buffer. Cleared here.
std::vector<uint8_t>& outgoingScratch();

// Starts binder threads until `count` of them run (not counting joined threads). False when
// none could be started and none runs.
bool startBinderThreads(size_t count);
// Serves transactions on the calling thread until requestStop().
void joinBinderThreads();
// Ends the serving for good: every binder thread returns once it has finished the event in
// hand, joined callers from joinBinderThreads. Any thread, never a signal handler.
void requestStop();
// Closes this process's listening endpoints and unlinks their socket files, so no new
// connection reaches it; connections already open stay until the process ends.
void closeEndpoints();
// Connections that other processes hold to this process's endpoints (handshakes included);
// *admitted, when given, receives how many such connections were ever admitted, so that one
// that came and went between two looks is seen too.
size_t peerConnectionCount(uint64_t* admitted = nullptr);
// When no other process holds a connection to this process's endpoints, stops admitting any
// (a client connecting from now on sees its connection closed at once) and returns true; the
// check and the closing are one step, so no client slips in between. For a process about to
// exit. Any thread.
bool closeAdmissionIfNoPeers();

// Makes the transport's process-wide state. A module that registers a fork mutex calls this
// first, so that the transport's own fork handlers come before its.
void initTransport();
// A mutex that fork holds as it holds the transport's tables, so that a child never
// inherits it locked. Taken before the tables, in registration order, never the other way.
void registerForkMutex(std::mutex* mutex);
// Runs `reset` in a forked child, after the inherited descriptors have been closed.
void onForkChild(std::function<void()> reset);

}  // namespace transport
}  // namespace hwhost
