// Implementations that each break one rule of the interface's contract, built on the reference
// implementation: the kit must catch each with the check that names the rule.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ExampleCameraResource.h"

namespace camres_testkit_test {

using ::android::hardware::hidl_handle;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::Return;
using ::vendor::velto::hardware::camera::camResource::V1_0::HwCopybitParam;
using ::vendor::velto::hardware::camera::camResource::V1_0::HwJpegEncoderConfig;
using ::vendor::velto::hardware::camera::camResource::V1_0::IHwCameraResourceService;

class CallsBackTwice : public camres_example::ExampleCameraResource {
    Return<void> jpegencode(const HwJpegEncoderConfig&, jpegencode_cb cb) override {
        cb(0, 0);
        cb(0, 0);
        return ::android::hardware::Void();
    }
};

class NeverCallsBack : public camres_example::ExampleCameraResource {
    Return<void> jpegencode(const HwJpegEncoderConfig&, jpegencode_cb) override { return ::android::hardware::Void(); }
};

// Keeps a copy of every descriptor it is handed.
class KeepsDescriptors : public camres_example::ExampleCameraResource {
    Return<int32_t> copybit(const HwCopybitParam& p) override {
        if (p.handle1.getNativeHandle() != nullptr && p.handle1->numFds > 0) {
            std::lock_guard<std::mutex> l(mLock);
            mKept.push_back(fcntl(p.handle1->data[0], F_DUPFD_CLOEXEC, 0));
        }
        return ExampleCameraResource::copybit(p);
    }
    std::mutex mLock;
    std::vector<int> mKept;
};

// Closes the caller's descriptor: only an in-process caller can see its own number go.
class ClosesADescriptor : public camres_example::ExampleCameraResource {
    Return<int32_t> copybit(const HwCopybitParam& p) override {
        if (p.handle1.getNativeHandle() != nullptr && p.handle1->numFds > 0) close(p.handle1->data[0]);
        return 0;
    }
};

class LeaksADescriptorPerCall : public camres_example::ExampleCameraResource {
    Return<int32_t> copybit(const HwCopybitParam& p) override {
        (void)open("/dev/null", O_RDONLY | O_CLOEXEC);
        return ExampleCameraResource::copybit(p);
    }
};

// Takes its two locks in opposite orders in two methods: two threads deadlock soon.
class DeadlocksUnderConcurrency : public camres_example::ExampleCameraResource {
    Return<int32_t> copybit(const HwCopybitParam&) override {
        std::lock_guard<std::mutex> a(mA);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::lock_guard<std::mutex> b(mB);
        return 0;
    }
    Return<void> jpegencode(const HwJpegEncoderConfig&, jpegencode_cb cb) override {
        std::lock_guard<std::mutex> b(mB);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::lock_guard<std::mutex> a(mA);
        cb(0, 0);
        return ::android::hardware::Void();
    }
    std::mutex mA, mB;
};

class WrongInterfaceChain : public camres_example::ExampleCameraResource {
    Return<void> interfaceChain(interfaceChain_cb cb) override {
        cb(hidl_vec<hidl_string>{hidl_string(IHwCameraResourceService::descriptor)});
        return ::android::hardware::Void();
    }
};

// Writes its dump to standard output instead of the descriptor it is given.
class DumpsToAnotherDescriptor : public camres_example::ExampleCameraResource {
    Return<void> debug(const hidl_handle&, const hidl_vec<hidl_string>&) override {
        static const char kDump[] = "state dump\n";
        (void)write(STDOUT_FILENO, kDump, sizeof kDump - 1);
        return ::android::hardware::Void();
    }
};

// Never answers copybit: the kit must stop at its deadline and call no more.
class HangsInCopybit : public camres_example::ExampleCameraResource {
    Return<int32_t> copybit(const HwCopybitParam&) override {
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
};

// The implementation `kind` names; the reference implementation for an empty or null kind.
inline ::android::sp<IHwCameraResourceService> makeImplementation(const char* kind) {
    const std::string k = kind != nullptr ? kind : "";
    if (k == "twice") return new CallsBackTwice();
    if (k == "never") return new NeverCallsBack();
    if (k == "keeps") return new KeepsDescriptors();
    if (k == "closes") return new ClosesADescriptor();
    if (k == "leaks") return new LeaksADescriptorPerCall();
    if (k == "deadlock") return new DeadlocksUnderConcurrency();
    if (k == "chain") return new WrongInterfaceChain();
    if (k == "dump") return new DumpsToAnotherDescriptor();
    if (k == "hangs") return new HangsInCopybit();
    if (k.empty()) return new camres_example::ExampleCameraResource();
    return nullptr;
}

}  // namespace camres_testkit_test
