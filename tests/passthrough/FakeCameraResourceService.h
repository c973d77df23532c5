// An in-process implementation that records what reaches it, answers with set values or a set
// failure, and can hold its one-way call at a gate, for the passthrough wrapper's tests.
#pragma once

#include <gtest/gtest.h>
#include <hidl/Status.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vendor/velto/hardware/camera/camResource/1.0/IHwCameraResourceService.h>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>

#include "Gate.h"

namespace camres_test {

namespace v1 = ::vendor::velto::hardware::camera::camResource::V1_0;
using ::android::sp;
using ::android::hardware::hidl_array;
using ::android::hardware::hidl_death_recipient;
using ::android::hardware::hidl_handle;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::Return;
using ::android::hardware::Status;
using ::android::hardware::Void;
using ::android::hidl::base::V1_0::DebugInfo;

inline pid_t currentTid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// Outlives the fake, so a test can see when (and after how many one-way calls) it was destroyed.
struct FakeLifetime {
    Counter destroyed;
    std::atomic<int> notifiedWhenDestroyed{-1};
};

struct FakeCameraResourceService : public v1::IHwCameraResourceService {
    explicit FakeCameraResourceService(std::shared_ptr<FakeLifetime> lifetime = nullptr)
        : mLifetime(std::move(lifetime)) {}
    ~FakeCameraResourceService() override {
        if (mLifetime) {
            mLifetime->notifiedWhenDestroyed = notified.value();
            mLifetime->destroyed.add();
        }
    }

    // Set before the calls. When set, every method answers with it and calls nothing back.
    std::optional<Status> failure;
    // How many times each callback method calls back.
    int callbacks = 1;
    // Calls back from a helper thread that the method waits for, instead of the caller's.
    bool callBackFromHelper = false;
    // Values handed back.
    bool supported = true;
    int32_t defaultOutFormat = 0x11;
    int32_t outUsage = 0x2233;
    int32_t copybitResult = 72;
    int32_t openResult = 5;
    int32_t closeResult = -6;
    bool deathLinkResult = true;
    uint64_t encodedSize = 0x1122334455667788ull;
    int32_t encodeResult = -77;
    hidl_vec<hidl_string> chain{"a@1.0::IA", "android.hidl.base@1.0::IBase"};
    hidl_string descriptorName{"a@1.0::IA"};
    hidl_vec<hidl_array<uint8_t, 32>> hashChain{hidl_array<uint8_t, 32>()};
    DebugInfo debugInfo{1234, 0xabcdef, DebugInfo::Architecture::IS_32BIT};
    // One-way: every call is counted on entry, then waits here when a gate is set.
    Gate* notifyGate = nullptr;

    // What reached the implementation. Atomics, as several threads may call at once.
    std::atomic<int> calls{0};
    std::atomic<int32_t> lastOutFormat{0};
    std::atomic<uint32_t> lastValue{0}, lastValue1{0}, lastValue2{0};
    std::atomic<uint64_t> lastCookie{0};
    std::atomic<const void*> lastArgument{nullptr};   // the record, handle or recipient
    std::atomic<const void*> lastArgument2{nullptr};  // debug's options
    std::atomic<bool> inJpegencode{false};
    std::atomic<int> setHalInstrumentationCalls{0};
    Counter notifyEntered;
    Counter notified;
    std::atomic<pid_t> notifyTid{0};

    Return<bool> isCopybitSupportedOutFormat(int32_t outFormat) override {
        ++calls;
        lastOutFormat = outFormat;
        if (failure) return *failure;
        return supported;
    }
    Return<int32_t> getCopybitDefaultOutFormat() override {
        ++calls;
        if (failure) return *failure;
        return defaultOutFormat;
    }
    Return<int32_t> getCopybitOutUsage(uint32_t value) override {
        ++calls;
        lastValue = value;
        if (failure) return *failure;
        return outUsage;
    }
    Return<void> jpegencode(const v1::HwJpegEncoderConfig& config, jpegencode_cb cb) override {
        ++calls;
        lastArgument = &config;
        if (failure) return *failure;
        inJpegencode = true;
        callBackTimes([&] { cb(encodedSize, encodeResult); });
        inJpegencode = false;
        return Void();
    }
    Return<int32_t> copybit(const v1::HwCopybitParam& param) override {
        ++calls;
        lastArgument = &param;
        if (failure) return *failure;
        return copybitResult;
    }
    Return<int32_t> jpegOpenClient(uint32_t value1, uint32_t value2) override {
        ++calls;
        lastValue1 = value1;
        lastValue2 = value2;
        if (failure) return *failure;
        return openResult;
    }
    Return<int32_t> jpegCloseClient() override {
        ++calls;
        if (failure) return *failure;
        return closeResult;
    }

    Return<void> interfaceChain(interfaceChain_cb cb) override { return callBack(cb, chain); }
    Return<void> debug(const hidl_handle& fd, const hidl_vec<hidl_string>& options) override {
        ++calls;
        lastArgument = &fd;
        lastArgument2 = &options;
        if (failure) return *failure;
        return Void();
    }
    Return<void> interfaceDescriptor(interfaceDescriptor_cb cb) override {
        return callBack(cb, descriptorName);
    }
    Return<void> getHashChain(getHashChain_cb cb) override { return callBack(cb, hashChain); }
    Return<void> setHALInstrumentation() override {
        ++setHalInstrumentationCalls;
        return Void();
    }
    Return<bool> linkToDeath(const sp<hidl_death_recipient>& recipient, uint64_t cookie) override {
        ++calls;
        lastArgument = &recipient;
        lastCookie = cookie;
        if (failure) return *failure;
        return deathLinkResult;
    }
    Return<void> ping() override {
        ++calls;
        if (failure) return *failure;
        return Void();
    }
    Return<void> getDebugInfo(getDebugInfo_cb cb) override { return callBack(cb, debugInfo); }
    Return<void> notifySyspropsChanged() override {
        notifyTid = currentTid();
        notifyEntered.add();
        if (notifyGate != nullptr) {
            EXPECT_TRUE(notifyGate->pass()) << "one-way call held past the wait limit";
        }
        notified.add();
        if (failure) return *failure;
        return Void();
    }
    Return<bool> unlinkToDeath(const sp<hidl_death_recipient>& recipient) override {
        ++calls;
        lastArgument = &recipient;
        if (failure) return *failure;
        return !deathLinkResult;
    }

  private:
    template <typename Callback, typename Value>
    Return<void> callBack(const Callback& cb, const Value& value) {
        ++calls;
        if (failure) return *failure;
        callBackTimes([&] { cb(value); });
        return Void();
    }
    template <typename Call>
    void callBackTimes(const Call& call) {
        for (int i = 0; i < callbacks; ++i) {
            if (callBackFromHelper) {
                std::thread(call).join();
            } else {
                call();
            }
        }
    }

    std::shared_ptr<FakeLifetime> mLifetime;
};

}  // namespace camres_test
