// Sending and receiving one framed message (header, payload, descriptors) over a
// SOCK_SEQPACKET connection, in as many packets as its size needs.
#pragma once

#include <hwhost/TransportCalls.h>
#include <hwhost/TransportWire.h>
#include <hwhost/UniqueFd.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace hwhost {
namespace transport {

// Sends `header` (its length and fdCount are set here) and `length` payload bytes, with `fds`
// attached to the first packet. 0, or the errno of the failed send (EPIPE when the peer is gone).
int sendMessage(int fd, WireHeader header, const uint8_t* payload, size_t length, const int* fds,
                size_t fdCount);
// The same with the payload in `count` pieces, sent in order without joining them first (one
// sendmsg per packet); more pieces than one sendmsg takes are joined into one buffer.
int sendMessagePieces(int fd, WireHeader header, const iovec* pieces, size_t count, const int* fds,
                size_t fdCount);

// Reassembles one message from packets; one reader per connection, one thread at a time.
class MessageReader {
  public:
    enum class Result {
        kComplete,    // a whole message is ready
        kNeedMore,    // a packet was read; the message goes on in later packets
        kWouldBlock,  // nothing to read (non-blocking reads only)
        kClosed,      // the peer has gone
        kBroken,      // the framing is broken: the connection cannot go on
        kError,       // the read failed; errno is in *err
    };

    // Reads one packet. `flags` is 0 to block or MSG_DONTWAIT.
    Result readPacket(int fd, int flags, int* err);
    // Blocks until a whole message is read (or anything but kNeedMore happens).
    Result readMessage(int fd, int* err);

    // Valid after kComplete, until the next read.
    const WireHeader& header() const { return mHeader; }
    const uint8_t* payload() const { return mBuffer.data(); }
    size_t length() const { return mHeader.length; }
    // True when descriptors were lost or do not match the header: the message must be
    // refused (the ones received are closed with the reader's next message).
    bool descriptorsBad() const { return mDescriptorsBad; }
    std::vector<UniqueFd> takeFds() { return std::move(mFds); }

  private:
    void startMessage();

    WireHeader mHeader{};
    std::vector<uint8_t> mBuffer;  // grows to the largest message seen, kept for the next
    size_t mReceived = 0;
    bool mInMessage = false;
    bool mDescriptorsBad = false;
    std::vector<UniqueFd> mFds;
};

}  // namespace transport
}  // namespace hwhost
