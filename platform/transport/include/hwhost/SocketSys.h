// The system calls of the socket transport behind one narrow seam, so that a test can make
// any of them fail. Each method behaves as the system call of the same name (-1 and errno).
#pragma once

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/types.h>

namespace hwhost {

class SocketSys {
public:
    virtual ~SocketSys() = default;
    virtual int socket(int domain, int type, int protocol);
    virtual int connect(int fd, const sockaddr* addr, socklen_t len);
    virtual int accept4(int fd, sockaddr* addr, socklen_t* len, int flags);
    virtual ssize_t sendmsg(int fd, const msghdr* msg, int flags);
    virtual ssize_t recvmsg(int fd, msghdr* msg, int flags);
    virtual int epoll_wait(int epfd, epoll_event* events, int maxEvents, int timeoutMs);
};

// The seam in force. Any thread.
SocketSys& socketSys();
// Puts `sys` in force (null restores the real calls) and returns the one it replaces.
// Binder threads may be blocked inside `sys` (epoll_wait) long after it is replaced, so it
// must live until the process ends: never destroy an object once it has been installed.
SocketSys* setSocketSys(SocketSys* sys);

}  // namespace hwhost
