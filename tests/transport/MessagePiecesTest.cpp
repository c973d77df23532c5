// A message sent from pieces: the bytes on the wire are the flattened parcel's, pointer
// fields zeroed, across the packet split and past the most pieces one send takes.
#include <gtest/gtest.h>
#include <hwbinder/Parcel.h>
#include <hwhost/ParcelWire.h>
#include <hwhost/TransportWire.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <thread>
#include <vector>

#include "Message.h"

using android::OK;
using android::hardware::Parcel;
using hwhost::transport::MessageReader;

namespace {

std::vector<uint8_t> joined(const std::vector<iovec>& pieces) {
    std::vector<uint8_t> out;
    for (const iovec& p : pieces) {
        const auto* at = static_cast<const uint8_t*>(p.iov_base);
        out.insert(out.end(), at, at + p.iov_len);
    }
    return out;
}

// A buffer of `size` bytes (all 0xEE) with a native handle embedded at each of `fields`: each
// field holds the handle's address in memory, which must not reach the wire.
struct ParcelWithFields {
    explicit ParcelWithFields(size_t size, std::vector<size_t> fields) : bytes(size, 0xEE) {
        handle = native_handle_create(0, 1);
        handle->data[0] = 42;
        for (size_t f : fields) memcpy(bytes.data() + f, &handle, sizeof(handle));
        EXPECT_EQ(parcel.writeUint32(7), OK);
        size_t parent = 0;
        EXPECT_EQ(parcel.writeBuffer(bytes.data(), bytes.size(), &parent), OK);
        for (size_t f : fields) EXPECT_EQ(parcel.writeEmbeddedNativeHandle(handle, parent, f), OK);
    }
    ~ParcelWithFields() { native_handle_delete(handle); }

    std::vector<uint8_t> bytes;
    native_handle_t* handle;
    Parcel parcel;
};

TEST(MessagePiecesTest, GatheredPiecesAreTheFlattenedBytesWithPointerFieldsZeroed) {
    struct Case {
        size_t size;
        std::vector<size_t> fields;
    };
    // Copied small buffers and referenced large ones; fields at the start, inside and at the end.
    const Case cases[] = {{8, {}},    {24, {0, 16}},        {100, {8}},
                          {4096, {}}, {4096, {0, 8, 4088}}, {60 * 1024 + 4, {1024, 30000}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        ParcelWithFields p(c.size, c.fields);
        std::vector<uint8_t> flat, scratch;
        std::vector<int> flatFds, gatherFds;
        std::vector<iovec> pieces;
        ASSERT_EQ(hwhost::ParcelWire::flatten(p.parcel, &flat, &flatFds), OK);
        ASSERT_EQ(hwhost::ParcelWire::gather(p.parcel, &scratch, &pieces, &gatherFds), OK);
        const std::vector<uint8_t> wire = joined(pieces);
        EXPECT_EQ(wire, flat);
        EXPECT_EQ(gatherFds, flatFds);
        // The handle's address appears nowhere in what is sent.
        const auto* address = reinterpret_cast<const uint8_t*>(&p.handle);
        EXPECT_EQ(std::search(wire.begin(), wire.end(), address, address + sizeof(p.handle)),
                  wire.end());
        // Nor was the caller's buffer touched.
        for (size_t f : c.fields)
            EXPECT_EQ(memcmp(p.bytes.data() + f, &p.handle, sizeof(p.handle)), 0);
    }
}

class SocketPair : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, mFds), 0);
    }
    void TearDown() override {
        close(mFds[0]);
        close(mFds[1]);
    }

    // Sends `payload` cut into pieces of `pieceBytes` (on a thread: a large message fills the
    // socket) and returns what the reader rebuilt.
    std::vector<uint8_t> roundTrip(const std::vector<uint8_t>& payload, size_t pieceBytes) {
        std::vector<iovec> pieces;
        for (size_t at = 0; at < payload.size(); at += pieceBytes) {
            pieces.push_back({const_cast<uint8_t*>(payload.data() + at),
                              std::min(pieceBytes, payload.size() - at)});
        }
        int sendResult = -1;
        std::thread sender([&] {
            hwhost::WireHeader h{};
            h.kind = static_cast<uint16_t>(hwhost::MessageKind::kReply);
            sendResult = hwhost::transport::sendMessagePieces(mFds[0], h, pieces.data(),
                                                              pieces.size(), nullptr, 0);
        });
        MessageReader reader;
        int err = 0;
        const MessageReader::Result r = reader.readMessage(mFds[1], &err);
        sender.join();
        EXPECT_EQ(sendResult, 0);
        EXPECT_EQ(r, MessageReader::Result::kComplete);
        if (r != MessageReader::Result::kComplete) return {};
        return std::vector<uint8_t>(reader.payload(), reader.payload() + reader.length());
    }

    int mFds[2] = {-1, -1};
};

std::vector<uint8_t> pattern(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 131 + i / 251);
    return v;
}

TEST_F(SocketPair, PiecesCrossingThePacketSplitArriveInOrder) {
    constexpr size_t kFirst = hwhost::kMaxPacketBytes - sizeof(hwhost::WireHeader);
    // Just within and just past the first packet, several packets, pieces straddling each cut.
    for (size_t size : {kFirst, kFirst + 1, 3 * hwhost::kMaxPacketBytes + 5}) {
        for (size_t pieceBytes : {size_t{1000}, size_t{65537}}) {
            SCOPED_TRACE(::testing::Message() << size << " bytes in pieces of " << pieceBytes);
            const std::vector<uint8_t> payload = pattern(size);
            EXPECT_EQ(roundTrip(payload, pieceBytes), payload);
        }
    }
}

TEST_F(SocketPair, MorePiecesThanOneSendTakesAreJoinedFirst) {
    const std::vector<uint8_t> payload = pattern((IOV_MAX + 10) * 3);
    EXPECT_EQ(roundTrip(payload, 3), payload);
}

}  // namespace
