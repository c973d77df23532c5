// The socket transport's framing: every message starts with one WireHeader, followed by
// `length` payload bytes (a flattened parcel). A message travels as one or more packets of a
// SOCK_SEQPACKET connection, each at most kMaxPacketBytes; its descriptors ride only on the
// first packet, so they can never be separated from the message they belong to.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hwhost {

constexpr uint32_t kWireMagic = 0x31425748;  // "HWB1"

// Small enough for any stock socket buffer; a larger message is sent as several packets.
constexpr size_t kMaxPacketBytes = 64 * 1024;
// A flattened parcel is its data and buffers (1 MiB) plus the object table (4096 entries): the
// wire form of a transaction at the library's limits fits in this many bytes.
constexpr size_t kMaxPayloadBytes = (size_t{1} << 20) + 4096 * 64;
// Descriptors that one message may carry: the kernel's limit for one SCM_RIGHTS message.
constexpr size_t kMaxWireFds = 253;
// The transaction flag of a call that wants no reply; the library's flag has the same value.
constexpr uint32_t kOneWayFlag = 0x01;

enum class MessageKind : uint16_t {
    kHello = 1,        // client -> server, first message: incarnation, objectId (0: none) to check
    kHelloAck = 2,     // server -> client: status OK, or NAME_NOT_FOUND for a missing object
    kProbe = 3,        // client -> server: does objectId exist? answered by kHelloAck
    kTransaction = 4,  // client -> server: code, flags, objectId, parcel
    kReply = 5,        // server -> client: reply parcel
    kErrorReply = 6,   // server -> client: status, no parcel
    kRingSetup = 7,    // client -> server, once after kHello: a memfd for the low-latency rings;
                       // answered by kHelloAck, OK when both sides now use them
    kDoorbell = 8,     // client -> server, no payload: wakes a server sleeping on its rings
    kClosing = 9,      // server -> client, last before the server closes: nothing the client sent
                       // that is not answered before it was read, so a request that meets it may
                       // be sent again; code: the connection cap when the connection is refused
                       // at accept, else 0. A runtime that predates it takes it for a misnumbered
                       // answer and drops the connection, failing that one call.
};

// kHello flags: this connection is the client's death watch of the endpoint. The server keeps
// one such connection per peer process (the first it marks) out of eviction at the cap.
constexpr uint32_t kHelloDeathWatch = 1u;

struct WireHeader {
    uint32_t magic;
    uint16_t kind;
    uint16_t fdCount;  // descriptors attached to the first packet
    uint32_t code;
    uint32_t flags;
    uint64_t objectId;
    // kHello: the endpoint's incarnation; kProbe, kTransaction: the request's number on its
    // connection. Every answer echoes it, so that none is taken for another request's.
    uint64_t incarnation;
    uint32_t length;  // payload bytes after the header, over all packets
    // Answers: their status. kTransaction: the number of the call's trace flow while the caller
    // traces (0 when not, as a runtime without flows sends); a receiver without flows ignores it.
    int32_t status;
};
static_assert(sizeof(WireHeader) == 40, "the header is part of the wire format");

}  // namespace hwhost
