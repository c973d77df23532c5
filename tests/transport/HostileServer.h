// A hand-made endpoint that misbehaves in one chosen way, for what a well-behaved server never
// does: it listens at a path under the runtime directory's ep/ and speaks just enough of the
// wire to be taken for an endpoint. The first connection a client opens is its death watch,
// which every behaviour keeps open until stop() (the peer stays alive). With the low-latency
// mode on in this process it takes the client's rings and misbehaves through them.
#pragma once

#include <hwhost/Endpoint.h>
#include <hwhost/Settings.h>
#include <hwhost/TransportWire.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <memory>
#include <vector>

#include "LowLatency.h"

namespace transport_test {

enum class Behaviour {
    kSilent,         // accepts, never reads nor answers, not even the handshake
    kCloseAtAccept,  // closes every connection as soon as it is accepted (a server at its cap)
    kNoReplies,      // greets, then reads nothing more on a call connection
    kAnswerTwice,    // greets; answers every call twice, with error status -(1000 + code)
    kStopMidReply,   // greets; answers a call with the first packet of a longer reply, then stops
    kCloseCalls,     // greets; closes a call connection when its first call arrives
};

class HostileServer {
  public:
    static constexpr uint64_t kIncarnation = 0x5eed0123456789abull;
    static constexpr uint64_t kObjectId = 1;

    HostileServer(const std::string& runtimeDir, Behaviour behaviour)
        : mBehaviour(behaviour), mTakesRings(hwhost::settings().lowLatency) {
        const std::string ep = runtimeDir + "/ep";
        mkdir(ep.c_str(), 0700);
        static std::atomic<int> made{0};
        mPath = ep + "/hostile-" + std::to_string(getpid()) + "-" + std::to_string(made++);
        unlink(mPath.c_str());
        mListener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        strncpy(addr.sun_path, mPath.c_str(), sizeof(addr.sun_path) - 1);
        if (bind(mListener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
            listen(mListener, 64) != 0) {
            abort();
        }
        mStop = eventfd(0, EFD_CLOEXEC);
        mThread = std::thread([this] { serve(); });
    }
    ~HostileServer() { stop(); }
    HostileServer(const HostileServer&) = delete;
    HostileServer& operator=(const HostileServer&) = delete;

    hwhost::EndpointAddress address() const { return {mPath, kIncarnation}; }
    const std::string& path() const { return mPath; }
    // Connections accepted, and those the client has since closed.
    int accepted() const { return mAccepted.load(); }
    int closedByClient() const { return mClosedByClient.load(); }

    // Closes the listener and every connection, the watch included: the peer is gone.
    void stop() {
        if (!mThread.joinable()) return;
        uint64_t one = 1;
        if (write(mStop, &one, sizeof(one)) != sizeof(one)) abort();
        mThread.join();
        for (int fd : mConnections) {
            if (fd >= 0) close(fd);
        }
        mConnections.clear();
        close(mListener);
        close(mStop);
        unlink(mPath.c_str());
    }

  private:
    void serve() {
        for (;;) {
            std::vector<pollfd> fds{{mStop, POLLIN, 0}, {mListener, POLLIN, 0}};
            for (size_t i = 0; i < mConnections.size(); ++i) {
                // A connection left unread is still watched for its hang-up.
                fds.push_back({mConnections[i], static_cast<short>(reads(i) ? POLLIN : 0), 0});
            }
            if (poll(fds.data(), fds.size(), -1) < 0) continue;
            if (fds[0].revents != 0) return;
            if (fds[1].revents != 0) accept1();
            for (size_t i = 0; i + 2 < fds.size(); ++i) {
                if (fds[i + 2].revents == 0 || mConnections[i] < 0) continue;
                if (reads(i)) {
                    readFrom(i);
                } else {
                    ++mClosedByClient;
                    drop(i);
                }
            }
        }
    }

    bool reads(size_t i) const {
        if (mBehaviour == Behaviour::kSilent) return false;
        return !(mBehaviour == Behaviour::kNoReplies && mGreeted[i] && i > 0);
    }

    void accept1() {
        const int fd = accept4(mListener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        ++mAccepted;
        if (mBehaviour == Behaviour::kCloseAtAccept) {
            close(fd);
            return;
        }
        mConnections.push_back(fd);
        mGreeted.push_back(false);
        mRings.emplace_back();
    }

    void drop(size_t i) {
        close(mConnections[i]);
        mConnections[i] = -1;
        mRings[i].reset();
    }

    void readFrom(size_t i) {
        const int fd = mConnections[i];
        std::vector<uint8_t> buf(hwhost::kMaxPacketBytes);
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        iovec iov{buf.data(), buf.size()};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        const ssize_t n = recvmsg(fd, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
        if (n <= 0) {  // closed, or reset with our answer unread
            ++mClosedByClient;
            drop(i);
            return;
        }
        int memfd = -1;
        if (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr && c->cmsg_type == SCM_RIGHTS) {
            memcpy(&memfd, CMSG_DATA(c), sizeof(int));
        }
        if (static_cast<size_t>(n) < sizeof(hwhost::WireHeader)) return;
        hwhost::WireHeader h;
        memcpy(&h, buf.data(), sizeof(h));
        const bool ringSetup = h.magic == hwhost::kWireMagic &&
                               h.kind == static_cast<uint16_t>(hwhost::MessageKind::kRingSetup);
        if (ringSetup) {
            // Answered on the socket, as a server does; the rings carry what comes after.
            const bool took = mTakesRings && memfd >= 0 && mRings[i] == nullptr &&
                              hwhost::transport::ServerRings::attach(memfd, &mRings[i]) == 0;
            const hwhost::WireHeader r = reply(hwhost::MessageKind::kHelloAck, h.incarnation,
                                               took ? 0 : android::INVALID_OPERATION);
            send(fd, &r, sizeof(r), MSG_NOSIGNAL);
        }
        if (memfd >= 0) close(memfd);
        if (h.magic != hwhost::kWireMagic) return;  // a later packet of a long request
        if (h.kind == static_cast<uint16_t>(hwhost::MessageKind::kDoorbell)) {
            // The requests are in the ring; it stays asleep, so each comes with a doorbell.
            hwhost::transport::RingEntryKind kind{};
            while (mRings[i] != nullptr && mRings[i]->read(&kind) == hwhost::transport::RingReader::Status::kEntry) {
                hwhost::transport::RingMessage m;
                if (kind == hwhost::transport::RingEntryKind::kMessage && mRings[i]->parse(&m)) {
                    onMessage(i, m.header);
                }
            }
            return;
        }
        onMessage(i, h);
    }

    void onMessage(size_t i, const hwhost::WireHeader& h) {
        switch (static_cast<hwhost::MessageKind>(h.kind)) {
            case hwhost::MessageKind::kHello:
            case hwhost::MessageKind::kProbe:
                mGreeted[i] = true;
                answer(i, hwhost::MessageKind::kHelloAck, h.incarnation, 0);
                return;
            case hwhost::MessageKind::kTransaction:
                break;
            default:
                return;
        }
        if ((h.flags & 1u) != 0) return;  // one-way: no answer
        switch (mBehaviour) {
            case Behaviour::kAnswerTwice:
                answer(i, hwhost::MessageKind::kErrorReply, h.incarnation,
                       -static_cast<int32_t>(1000 + h.code));
                answer(i, hwhost::MessageKind::kErrorReply, h.incarnation,
                       -static_cast<int32_t>(1000 + h.code));
                return;
            case Behaviour::kStopMidReply: {
                std::vector<uint8_t> packet(hwhost::kMaxPacketBytes);
                hwhost::WireHeader r = reply(hwhost::MessageKind::kReply, h.incarnation, 0);
                r.length = 3 * hwhost::kMaxPacketBytes;
                memcpy(packet.data(), &r, sizeof(r));
                // Through the rings, a marker first: too long for a ring entry.
                if (mRings[i] != nullptr) mRings[i]->publishReply(r, nullptr, r.length, 0);
                send(mConnections[i], packet.data(), packet.size(), MSG_NOSIGNAL);
                if (mRings[i] != nullptr) mRings[i]->wakeClientIfSleeping();
                return;
            }
            case Behaviour::kCloseCalls:
                drop(i);
                return;
            default:
                return;
        }
    }

    static hwhost::WireHeader reply(hwhost::MessageKind kind, uint64_t number, int32_t status) {
        hwhost::WireHeader r{};
        r.magic = hwhost::kWireMagic;
        r.kind = static_cast<uint16_t>(kind);
        r.incarnation = number;  // the request's number, echoed
        r.status = status;
        return r;
    }
    void answer(size_t i, hwhost::MessageKind kind, uint64_t number, int32_t status) {
        const hwhost::WireHeader r = reply(kind, number, status);
        if (mRings[i] != nullptr) {
            mRings[i]->publishReply(r, nullptr, 0, 0);
            mRings[i]->wakeClientIfSleeping();
            return;
        }
        send(mConnections[i], &r, sizeof(r), MSG_NOSIGNAL);
    }

    const Behaviour mBehaviour;
    const bool mTakesRings;
    std::string mPath;
    int mListener = -1;
    int mStop = -1;
    std::vector<int> mConnections;  // the serving thread's, until stop()
    std::vector<bool> mGreeted;
    std::vector<std::unique_ptr<hwhost::transport::ServerRings>> mRings;
    std::atomic<int> mAccepted{0};
    std::atomic<int> mClosedByClient{0};
    std::thread mThread;
};

}  // namespace transport_test
