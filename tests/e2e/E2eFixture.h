// A service process in a private runtime directory and a client proxy for it.
#pragma once

#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <vendor/velto/hardware/camera/camResource/1.0/IHwCameraResourceService.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "MemfdHandle.h"
#include "ProcFiles.h"
#include "ServiceProcess.h"
#include "TempRuntimeDir.h"

namespace camres_test {

using ::android::sp;
using ::vendor::velto::hardware::camera::camResource::V1_0::IHwCameraResourceService;

// Sanitizer builds start slowly: the lookup's wait is generous, and ends as soon as the
// registration is seen.
constexpr int64_t kLookupTimeoutMs = 60 * 1000;

class E2eTest : public ::testing::Test {
  protected:
    // Starts the service process and looks it up; failures are fatal to the test.
    void startService(int binderThreads = 4, const std::vector<std::string>& settings = {}) {
        mService =
            std::make_unique<ServiceProcess>(mRuntime.dir(), mInstance, binderThreads, settings);
        ASSERT_GT(mService->pid(), 0);
        mClient = IHwCameraResourceService::getService(mInstance, false);
        ASSERT_NE(mClient, nullptr) << "the service did not register " << mInstance;
        ASSERT_TRUE(mClient->isRemote());
    }

    TempRuntimeDir mRuntime{kLookupTimeoutMs};
    const std::string mInstance = uniqueInstance("e2e");
    std::unique_ptr<ServiceProcess> mService;
    sp<IHwCameraResourceService> mClient;
};

// The count of descriptors open in the process behind `service`, from its debug output
// (-1 when it gives none).
inline int serviceFdCount(const sp<IHwCameraResourceService>& service) {
    const camres_example::FdHandle out = camres_example::FdHandle::memfd("camres-debug");
    if (!out.ok()) return -1;
    ::android::hardware::hidl_vec<::android::hardware::hidl_string> options(1);
    options[0] = "fds";
    if (!service->debug(::android::hardware::hidl_handle(out.handle()), options).isOk()) return -1;
    const std::vector<uint8_t> bytes = out.contents();
    const std::string text(bytes.begin(), bytes.end());
    const size_t at = text.find("fds ");
    return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + 4);
}

// The service's count once it has settled: a connection a lookup just closed is let go by the
// service when it sees the hang-up, a moment after the client's call returns. Two reads in a row
// agreeing (a call between them) make the count; -1 when it never settles within the bound.
inline int settledServiceFdCount(const sp<IHwCameraResourceService>& service) {
    int last = serviceFdCount(service);
    for (int i = 0; i < 200 && last >= 0; ++i) {
        if (!service->ping().isOk()) return -1;
        const int now = serviceFdCount(service);
        if (now == last) return now;
        last = now;
    }
    return -1;
}

// This process's count once it has settled: what the set-up's lookup opened (a watch for the
// registration, a probe connection) is let go by the runtime's own threads a moment later. Two
// reads in a row agreeing, a call to `service` between them; -1 when it never settles.
inline int settledOwnFdCount(const sp<IHwCameraResourceService>& service) {
    int last = static_cast<int>(countFdsOf(getpid()));
    for (int i = 0; i < 200 && last >= 0; ++i) {
        if (!service->ping().isOk()) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const int now = static_cast<int>(countFdsOf(getpid()));
        if (now == last) return now;
        last = now;
    }
    return -1;
}

}  // namespace camres_test
