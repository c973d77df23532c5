// Sending and receiving one framed message (header, payload, descriptors) over a
// SOCK_SEQPACKET connection, in as many packets as its size needs.
#pragma once

#include <hwhost/TransportCalls.h>
#include <hwhost/TransportWire.h>
#include <hwhost/UniqueFd.h>

#include "Deadline.h"
#include "TransportFd.h"
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace hwhost {
namespace transport {

// Sends `header` (its length and fdCount are set here) and `length` payload bytes, with `fds`
// attached to the first packet. 0, or the errno of the failed send (EPIPE when the peer is gone,
// ETIMEDOUT when a bounded send could not finish by its deadline: the message may be cut short,
// and the connection must be dropped).
int sendMessage(int fd, WireHeader header, const uint8_t* payload, size_t length, const int* fds,
                size_t fdCount, const Deadline& deadline = Deadline());
// The same with the payload in `count` pieces, sent in order without joining them first (one
// sendmsg per packet); more pieces than one sendmsg takes are joined into one buffer.
int sendMessagePieces(int fd, WireHeader header, const iovec* pieces, size_t count, const int* fds,
                      size_t fdCount, const Deadline& deadline = Deadline());

// The part of a message that could not be sent at once, owned: its wire bytes from the next
// packet on, and duplicates of its descriptors while the first packet is still to go.
struct PendingMessage {
    std::vector<uint8_t> wire;  // header and payload, as the packets carry them
    size_t offset = 0;          // where the next packet starts
    // For the first packet only; tracked, so a child forked meanwhile does not keep them.
    std::vector<TrackedFd> fds;
    bool firstPacket = false;   // the next packet is the message's first
    // Descriptors counted against a budget for it; kept after `fds` goes with the first
    // packet, so that exactly this is given back when the message is done or dropped.
    size_t chargedFds = 0;
    bool empty() const { return offset >= wire.size(); }
};

// As sendMessage, but never waits for the peer: when its socket is full, the unsent rest goes
// into *rest (descriptors duplicated; EMFILE when they cannot be) and EAGAIN is returned.
int sendMessageNow(int fd, WireHeader header, const uint8_t* payload, size_t length, const int* fds,
                   size_t fdCount, PendingMessage* rest);
// Sends more of `pending` without waiting: 0 once it is all sent, EAGAIN while the socket is
// full, else the errno of the failed send.
int sendPending(int fd, PendingMessage& pending);

// Reassembles one message from packets; one reader per connection, one thread at a time.
class MessageReader {
  public:
    enum class Result {
        kComplete,    // a whole message is ready
        kNeedMore,    // a packet was read; the message goes on in later packets
        kWouldBlock,  // nothing to read (non-blocking reads), or a bounded read's time is up
        kClosed,      // the peer has gone
        kBroken,      // the framing is broken: the connection cannot go on
        kError,       // the read failed; errno is in *err
    };

    // Reads one packet. `flags` is 0 to block or MSG_DONTWAIT.
    Result readPacket(int fd, int flags, int* err);
    // Blocks until a whole message is read (or anything but kNeedMore happens), at most until
    // `deadline`; once the message has begun, the rest must come within `restWithinMs` too
    // (0: no such bound). kWouldBlock when time is up; the connection cannot go on then.
    Result readMessage(int fd, int* err, const Deadline& deadline = Deadline(), int64_t restWithinMs = 0);

    // Valid after kComplete, until the next read.
    const WireHeader& header() const { return mHeader; }
    const uint8_t* payload() const { return mBuffer.data(); }
    size_t length() const { return mHeader.length; }
    // True when descriptors were lost or do not match the header: the message must be
    // refused (the ones received are closed with the reader's next message).
    bool descriptorsBad() const { return mDescriptorsBad; }
    std::vector<UniqueFd> takeFds() { return std::move(mFds); }
    // A vector that takeFds gave, done with: its room serves the next messages.
    void recycleFds(std::vector<UniqueFd>&& used);

    // Between the first and the last packet of a message.
    bool inMessage() const { return mInMessage; }
    // Descriptors of the message being read.
    size_t heldFdCount() const { return mFds.size(); }
    // Closes them now (over a budget): the message, once whole, is refused.
    void dropFds();
    bool fdsDropped() const { return mFdsDropped; }

  private:
    void startMessage();

    WireHeader mHeader{};
    // Grows with the bytes received, never to the length a header claims, and is kept for the
    // next message.
    std::vector<uint8_t> mBuffer;
    size_t mReceived = 0;
    bool mInMessage = false;
    bool mDescriptorsBad = false;
    bool mFdsDropped = false;
    std::vector<UniqueFd> mFds;
    std::vector<UniqueFd> mIncomingFds;  // a packet's, while it is checked
};

}  // namespace transport
}  // namespace hwhost
