// The real system calls behind the transport's seam.
#include <hwhost/SocketSys.h>

#include <atomic>

namespace hwhost {

int SocketSys::socket(int domain, int type, int protocol) { return ::socket(domain, type, protocol); }
int SocketSys::connect(int fd, const sockaddr* addr, socklen_t len) { return ::connect(fd, addr, len); }
int SocketSys::accept4(int fd, sockaddr* addr, socklen_t* len, int flags) { return ::accept4(fd, addr, len, flags); }
ssize_t SocketSys::sendmsg(int fd, const msghdr* msg, int flags) { return ::sendmsg(fd, msg, flags); }
ssize_t SocketSys::recvmsg(int fd, msghdr* msg, int flags) { return ::recvmsg(fd, msg, flags); }
int SocketSys::epoll_wait(int epfd, epoll_event* events, int maxEvents, int timeoutMs) {
    return ::epoll_wait(epfd, events, maxEvents, timeoutMs);
}

namespace {
// Never destroyed: binder threads may still call through it while the process exits.
SocketSys& realSys() {
    static SocketSys* sys = new SocketSys();
    return *sys;
}
// Null means the real calls; constant-initialised, so usable from any static initialiser.
std::atomic<SocketSys*> gSys{nullptr};
}  // namespace

SocketSys& socketSys() {
    SocketSys* sys = gSys.load(std::memory_order_acquire);
    return sys != nullptr ? *sys : realSys();
}

SocketSys* setSocketSys(SocketSys* sys) { return gSys.exchange(sys, std::memory_order_acq_rel); }

}  // namespace hwhost
