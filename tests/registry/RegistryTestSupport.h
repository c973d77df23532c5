// Fixture for registry tests: every case gets its own runtime directory and settings.
#pragma once

#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <android/hidl/base/1.0/BnHwBase.h>
#include <android/hidl/base/1.0/IBase.h>
#include <android/hidl/manager/1.0/IServiceNotification.h>
#include <hidl/HidlBinderSupport.h>
#include <hwhost/Settings.h>

namespace registry_test {

using android::sp;
using android::hardware::hidl_string;
using android::hardware::hidl_vec;
using android::hardware::Return;
using android::hardware::Void;
using android::hidl::base::V1_0::IBase;

constexpr const char* kPingDescriptor = "test.registry@1.0::IPing";

inline mode_t modeOf(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

inline void removeTree(const std::string& path) {
    nftw(
        path.c_str(), [](const char* p, const struct stat*, int, FTW*) { return remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
}

class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        mSaved = hwhost::settings();
        char tmpl[] = "/tmp/hwreg-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        base = tmpl;
        dir = base + "/rt";
        hwhost::Settings s = mSaved;
        s.runtimeDir = dir;
        s.getServiceTimeoutMs = 5000;
        s.passthroughPath.clear();
        s.manifestPath.clear();
        s.passthroughFallback = false;
        s.allowUids.clear();
        hwhost::setSettings(s);
    }
    void TearDown() override {
        hwhost::setSettings(mSaved);
        removeTree(base);
    }
    template <typename F>
    void changeSettings(F change) {
        hwhost::Settings s = hwhost::settings();
        change(s);
        hwhost::setSettings(s);
    }

    std::string base;  // private to this case, removed after it
    std::string dir;   // the runtime directory, inside base; not created yet

private:
    hwhost::Settings mSaved;
};

// A service of a test interface that the base stub serves (ping, chain, descriptor).
class PingService : public IBase {
public:
    explicit PingService(std::string fqName = kPingDescriptor) : mDescriptor(std::move(fqName)) {}
    Return<void> interfaceChain(interfaceChain_cb cb) override {
        cb({hidl_string(mDescriptor), hidl_string(IBase::descriptor)});
        return Void();
    }
    Return<void> interfaceDescriptor(interfaceDescriptor_cb cb) override {
        cb(mDescriptor);
        return Void();
    }

private:
    std::string mDescriptor;
};

// A service whose chain names several interfaces (most derived first), so a registration
// enters it under each of them.
class ChainService : public IBase {
public:
    explicit ChainService(std::vector<std::string> chain) : mChain(std::move(chain)) {}
    Return<void> interfaceChain(interfaceChain_cb cb) override {
        std::vector<hidl_string> chain(mChain.begin(), mChain.end());
        chain.emplace_back(IBase::descriptor);
        cb(hidl_vec<hidl_string>(chain));
        return Void();
    }
    Return<void> interfaceDescriptor(interfaceDescriptor_cb cb) override {
        cb(mChain.front());
        return Void();
    }

private:
    std::vector<std::string> mChain;
};

// The stub constructor a loaded interface library would enter for the test interface.
inline void enterPingStubConstructor(const std::string& descriptor = kPingDescriptor) {
    android::hardware::details::getBnConstructorMap().set(descriptor, [](void* impl) -> sp<android::hardware::IBinder> {
        return new android::hidl::base::V1_0::BnHwBase(sp<IBase>(static_cast<IBase*>(impl)));
    });
}

// Records registration notices and lets a test wait for a number of them.
class RecordingNotification : public android::hidl::manager::V1_0::IServiceNotification {
public:
    using Notice = std::tuple<std::string, std::string, bool>;  // fqName, instance, preexisting

    std::function<void(const std::string& instance)> onEach;

    Return<void> onRegistration(const hidl_string& fqName, const hidl_string& name, bool preexisting) override {
        if (onEach) onEach(name);
        std::lock_guard<std::mutex> lock(mMutex);
        mNotices.emplace_back(fqName, name, preexisting);
        mCv.notify_all();
        return Void();
    }
    // The notices so far, once there are at least n (or after 20 s, whatever came).
    std::vector<Notice> waitFor(size_t n) {
        std::unique_lock<std::mutex> lock(mMutex);
        mCv.wait_for(lock, std::chrono::seconds(20), [&] { return mNotices.size() >= n; });
        return mNotices;
    }

private:
    std::mutex mMutex;
    std::condition_variable mCv;
    std::vector<Notice> mNotices;
};

}  // namespace registry_test
