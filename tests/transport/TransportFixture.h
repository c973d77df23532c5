// Test support for the transport: a private runtime directory, a peer process serving the
// PeerProtocol binder, descriptor counting and small parcel helpers.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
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
#include <hwhost/Settings.h>
#include <hwhost/SocketSys.h>

#include "PeerProtocol.h"
#include "ProcFiles.h"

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

// Sets this process's own call bound: `ms` > 0, or none.
inline void setOwnCallTimeout(int64_t ms) {
    hwhost::Settings s = hwhost::settings();
    if (ms > 0) {
        s.callTimeoutMs = ms;
    } else {
        s.callTimeoutMs.reset();
    }
    hwhost::setSettings(s);
}

using camres_test::countFdsOf;
using camres_test::residentKib;

// Polls `condition` until it holds or `ms` pass; its last value.
template <typename F>
bool waitFor(F condition, int ms = 10000) {
    for (int waited = 0;; waited += 5) {
        if (condition()) return true;
        if (waited >= ms) return false;
        usleep(5000);
    }
}

inline size_t countOpenFds() {
    size_t n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
    return n - 1;  // the directory's own descriptor
}

// A peer process (TransportPeer) serving one binder, under the transport limits `limits`
// names ("key=value", see TransportPeer); killed and reaped when destroyed. Made with
// kClient, it runs one of TransportPeer's client modes instead, and its first line is kept.
class Peer {
public:
    enum Role { kServer, kClient };
    explicit Peer(const std::string& runtimeDir, const std::vector<std::string>& limits = {},
                  Role role = kServer) {
        std::vector<std::string> args{TRANSPORT_PEER_PATH};
        if (role == kClient) args.push_back("--client");
        args.push_back(runtimeDir);
        args.insert(args.end(), limits.begin(), limits.end());
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int toChild[2], fromChild[2];
        if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) abort();
        mPid = fork();
        if (mPid == 0) {
            dup2(toChild[0], STDIN_FILENO);
            dup2(fromChild[1], STDOUT_FILENO);
            execv(TRANSPORT_PEER_PATH, argv.data());
            _exit(127);
        }
        close(toChild[0]);
        close(fromChild[1]);
        mStdin = toChild[1];
        mStdout = fromChild[0];
        mFirstLine = readLine();
        std::istringstream line(mFirstLine);
        if (role == kServer) line >> mAddress.path >> mAddress.incarnation >> mObjectId;
    }
    const std::string& firstLine() const { return mFirstLine; }
    // One line, or "" when none comes within `ms` (the bound only keeps a broken test from hanging).
    std::string readLineWithin(int ms) {
        pollfd p{mStdout, POLLIN, 0};
        if (poll(&p, 1, ms) != 1) return "";
        return readLine();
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
    std::string mFirstLine;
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
