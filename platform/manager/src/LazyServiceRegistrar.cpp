// The lazy registrar: registers services, then ends the process once no other process has
// held a connection to it for the idle bound — entries first, so lookups find it absent.
#include <hidl/HidlLazyUtils.h>
#include <hidl/ServiceManagement.h>
#include <log/log.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <hwhost/RegistryEntry.h>
#include <hwhost/RuntimeDir.h>
#include <hwhost/ServiceRegistry.h>
#include <hwhost/Shutdown.h>
#include <hwhost/TransportCalls.h>

namespace hwhost {
namespace {

using android::sp;
using android::status_t;
using android::hardware::hidl_string;
using android::hardware::hidl_vec;
using android::hidl::base::V1_0::IBase;

constexpr char kTag[] = "LazyServiceRegistrar";
constexpr int64_t kDefaultIdleMs = 5000;
constexpr int64_t kMaxIdleMs = 24LL * 3600 * 1000;

// HWBINDER_LAZY_IDLE_MS, read once: how long no client may be connected before the exit.
int64_t idleMs() {
    static const int64_t ms = [] {
        const char* text = getenv("HWBINDER_LAZY_IDLE_MS");
        if (text == nullptr || *text == '\0') return kDefaultIdleMs;
        char* end = nullptr;
        errno = 0;
        const long long v = strtoll(text, &end, 10);
        if (errno != 0 || *end != '\0' || v <= 0 || v > kMaxIdleMs) {
            __android_log_print(ANDROID_LOG_WARN, kTag,
                                "HWBINDER_LAZY_IDLE_MS=\"%s\" is not a number of milliseconds in [1, %lld]; "
                                "using %lld",
                                text, static_cast<long long>(kMaxIdleMs), static_cast<long long>(kDefaultIdleMs));
            return kDefaultIdleMs;
        }
        return static_cast<int64_t>(v);
    }();
    return ms;
}

// HWBINDER_LAZY_EXIT_PAUSE_MS, for tests only: a pause between deciding to exit and removing
// the entries, which widens the window that a racing client must not fall into. 0 by default.
int64_t exitPauseMs() {
    static const int64_t ms = [] {
        const char* text = getenv("HWBINDER_LAZY_EXIT_PAUSE_MS");
        const long long v = text != nullptr ? strtoll(text, nullptr, 10) : 0;
        return v > 0 && v <= 10000 ? static_cast<int64_t>(v) : int64_t{0};
    }();
    return ms;
}

struct Registration {
    sp<IBase> service;
    std::string name;
    std::vector<std::string> descriptors;
};

class LazyMonitor {
public:
    static LazyMonitor& instance() {
        static auto* m = new LazyMonitor();  // never destroyed: its thread runs until the exit
        return *m;
    }

    void add(Registration r) {
        std::lock_guard<std::mutex> lock(mMutex);
        mRegistrations.push_back(std::move(r));
        if (mStarted) return;
        mStarted = true;
        std::thread([this] { watch(); }).detach();
    }

private:
    // Polls rather than hooks the transport: the bound is the idle time, not a poll period.
    void watch() {
        const int64_t idle = idleMs();
        const auto poll = std::chrono::milliseconds(std::min<int64_t>(std::max<int64_t>(idle / 10, 10), 500));
        auto lastBusy = std::chrono::steady_clock::now();
        uint64_t seenAdmitted = 0;
        transport::peerConnectionCount(&seenAdmitted);
        for (;;) {
            std::this_thread::sleep_for(poll);
            const auto now = std::chrono::steady_clock::now();
            uint64_t admitted = 0;
            // A client that came and went since the last look counts as one seen now.
            if (transport::peerConnectionCount(&admitted) != 0 || admitted != seenAdmitted) {
                seenAdmitted = admitted;
                lastBusy = now;
                continue;
            }
            if (now - lastBusy < std::chrono::milliseconds(idle)) continue;
            tryExit(idle);  // returns only when a client came meanwhile
            transport::peerConnectionCount(&seenAdmitted);
            lastBusy = std::chrono::steady_clock::now();
        }
    }

    void tryExit(int64_t idle) {
        std::vector<Registration> registrations;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            registrations = mRegistrations;
        }
        if (exitPauseMs() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(exitPauseMs()));
        const std::string dir = usableRuntimeDir();
        // Entries first: from here on a lookup finds the instance absent.
        size_t removed = 0;
        for (const Registration& r : registrations) {
            for (const std::string& descriptor : r.descriptors) {
                const std::optional<RegistryEntry> entry = dir.empty() ? std::nullopt : readEntry(dir, descriptor, r.name);
                if (entry && isOwnRegistration(dir, descriptor, r.name, *entry) &&
                    removeEntryIfOwned(dir, descriptor, r.name, *entry)) {
                    ++removed;
                }
            }
        }
        // A client that read an entry before it went may have connected since: it holds a
        // live proxy, so the service stays and its entries come back.
        if (!transport::closeAdmissionIfNoPeers()) {
            for (const Registration& r : registrations) {
                const status_t err = android::hardware::details::registerAsServiceInternal(r.service, r.name);
                if (err != android::OK) {
                    __android_log_print(ANDROID_LOG_ERROR, kTag, "cannot register %s again: %s", r.name.c_str(),
                                        android::statusToString(err).c_str());
                }
            }
            __android_log_print(ANDROID_LOG_INFO, kTag, "a client connected as the process was about to exit; staying");
            return;
        }
        __android_log_print(ANDROID_LOG_INFO, kTag,
                            "no client for %lld ms: removed %zu registry entries; exiting",
                            static_cast<long long>(idle), removed);
        shutdownService();
        fflush(stdout);
        fflush(stderr);
        _exit(EXIT_SUCCESS);
    }

    std::mutex mMutex;  // guards what follows
    std::vector<Registration> mRegistrations;
    bool mStarted = false;
};

}  // namespace
}  // namespace hwhost

namespace android {
namespace hardware {

LazyServiceRegistrar& LazyServiceRegistrar::getInstance() {
    static auto* registrar = new LazyServiceRegistrar();
    return *registrar;
}

status_t LazyServiceRegistrar::registerService(const sp<::android::hidl::base::V1_0::IBase>& service,
                                               const std::string& name) {
    using ::android::hidl::base::V1_0::IBase;
    const status_t err = details::registerAsServiceInternal(service, name);
    if (err != OK) return err;
    // The names it was entered under, as the registration chose them: its chain without the
    // base interface, unless that is all it is.
    hwhost::Registration r{service, name, {}};
    auto chained = service->interfaceChain([&](const hidl_vec<hidl_string>& chain) {
        for (const hidl_string& d : chain) {
            if (std::string(d) != IBase::descriptor || chain.size() == 1) r.descriptors.push_back(d);
        }
    });
    if (!chained.isOk()) return UNKNOWN_ERROR;
    hwhost::LazyMonitor::instance().add(std::move(r));
    return OK;
}

}  // namespace hardware
}  // namespace android
