// Test support for the transport: a private runtime directory, a peer process serving the
// PeerProtocol binder, descriptor counting and small parcel helpers.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <hwbinder/IBinder.h>
#include <hwbinder/Parcel.h>
#include <hwhost/Endpoint.h>
#include <hwhost/SocketSys.h>

#include "PeerProtocol.h"

namespace transport_test {

// A runtime directory of one test, removed with everything in it.
class TempRuntimeDir {
public:
    TempRuntimeDir() {
        char pattern[] = "/tmp/hwtr-XXXXXX";
        const char* made = mkdtemp(pattern);
        EXPECT_NE(made, nullptr);
        mPath = made != nullptr ? made : "";
    }
    ~TempRuntimeDir() {
        std::error_code ec;
        std::filesystem::remove_all(mPath, ec);
    }
    const std::string& path() const { return mPath; }

private:
    std::string mPath;
};

inline size_t countOpenFds() {
    size_t n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
    return n - 1;  // the directory's own descriptor
}

// A peer process (TransportPeer) serving one binder; killed and reaped when destroyed.
class Peer {
public:
    explicit Peer(const std::string& runtimeDir) {
        int toChild[2], fromChild[2];
        if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) abort();
        mPid = fork();
        if (mPid == 0) {
            dup2(toChild[0], STDIN_FILENO);
            dup2(fromChild[1], STDOUT_FILENO);
            execl(TRANSPORT_PEER_PATH, TRANSPORT_PEER_PATH, runtimeDir.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(toChild[0]);
        close(fromChild[1]);
        mStdin = toChild[1];
        mStdout = fromChild[0];
        std::istringstream line(readLine());
        line >> mAddress.path >> mAddress.incarnation >> mObjectId;
    }
    ~Peer() {
        kill9();
        if (mStdin >= 0) close(mStdin);
        close(mStdout);
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // One line of the peer's standard output; blocks until it comes (or the peer ends).
    std::string readLine() {
        std::string line;
        char c;
        while (read(mStdout, &c, 1) == 1 && c != '\n') line += c;
        return line;
    }
    void kill9() {
        if (mPid <= 0) return;
        kill(mPid, SIGKILL);
        waitpid(mPid, nullptr, 0);
        mPid = -1;
    }
    // Closes the peer's stdin, which makes it exit on its own; its exit status.
    int exitNormally() {
        close(mStdin);
        mStdin = -1;
        int status = -1;
        waitpid(mPid, &status, 0);
        mPid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    pid_t pid() const { return mPid; }
    const hwhost::EndpointAddress& address() const { return mAddress; }
    uint64_t objectId() const { return mObjectId; }
    android::sp<android::hardware::IBinder> connect() const { return hwhost::connectBinder(mAddress, mObjectId); }

private:
    pid_t mPid = -1;
    int mStdin = -1;
    int mStdout = -1;
    hwhost::EndpointAddress mAddress;
    uint64_t mObjectId = 0;
};

// Keeps a seam object alive, and reachable, until the process ends: binder threads may be
// inside it long after it was replaced (see setSocketSys).
template <typename T>
T& keepForever(T* sys) {
    static auto* kept = new std::vector<hwhost::SocketSys*>();
    kept->push_back(sys);
    return *sys;
}

// A memfd (close-on-exec) holding `text`.
inline int memfdWith(const std::string& text) {
    const int fd = memfd_create("transport-test", MFD_CLOEXEC);
    if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) abort();
    return fd;
}

// Calls kEcho with `bytes`; the echoed bytes in *out.
inline android::status_t echo(const android::sp<android::hardware::IBinder>& binder, const std::string& bytes,
                              std::string* out) {
    android::hardware::Parcel data, reply;
    data.writeUint32(static_cast<uint32_t>(bytes.size()));
    data.write(bytes.data(), bytes.size());
    const android::status_t st = binder->transact(kEcho, data, &reply);
    if (st != android::OK) return st;
    uint32_t n = 0;
    if (reply.readUint32(&n) != android::OK) return android::BAD_VALUE;
    out->assign(n, '\0');
    return reply.read(out->data(), n);
}

}  // namespace transport_test
