// A camera resource implementation for the stub fuzzers: it records which method was called,
// reads every byte and descriptor of its arguments (so the sanitizers see any bad one),
// answers from its arguments, always with an OK status, and calls each result callback once.
#pragma once

#include <fcntl.h>
#include <vendor/velto/hardware/camera/camResource/1.0/IHwCameraResourceService.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "FuzzInput.h"

namespace camres_fuzz {

using ::android::hardware::hidl_handle;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::Return;
using ::vendor::velto::hardware::camera::camResource::V1_0::HwCopybitParam;
using ::vendor::velto::hardware::camera::camResource::V1_0::HwJpegEncoderConfig;
using ::vendor::velto::hardware::camera::camResource::V1_0::IHwCameraResourceService;

// Stands in for a real service under the stub: each method notes its call, consumes its arguments
// and gives an answer that can be compared with the reply. The hash helpers fold argument bytes
// into one value and abort on a malformed handle or string. A single object serves many requests,
// so reset must run before each one; afterwards called, calls, answer and answer64 describe that
// request alone. Methods that return interface metadata note the call and then defer to the
// interface's own implementation.
inline uint64_t mix(uint64_t h, uint64_t v) { return (h ^ v) * 0x100000001b3ull; }

// The order of bytes counts, as each step multiplies the earlier ones again. A zero hash stays
// zero over zero bytes, so callers start from 1, 2 or 3.
inline uint64_t hashBytes(uint64_t h, const void* bytes, size_t n) {
    const auto* b = static_cast<const uint8_t*>(bytes);
    for (size_t i = 0; i < n; ++i) h = mix(h, b[i]);
    return h;
}

// A received handle's descriptors must all be open (the parcel owns them) and its counts sane.
inline uint64_t hashHandle(uint64_t h, const hidl_handle& handle) {
    // Descriptors come first in data and the ints follow. With numFds 1 and numInts 2, data[0] is
    // only tested for being open and the 8 bytes from data[1] are hashed. Descriptor numbers stay
    // out of the hash; their count goes in.
    const native_handle_t* nh = handle.getNativeHandle();
    if (nh == nullptr) return mix(h, 0);
    require(nh->numFds >= 0 && nh->numInts >= 0, "handle counts are not negative");
    for (int i = 0; i < nh->numFds; ++i) {
        require(fcntl(nh->data[i], F_GETFD) != -1, "a received handle's descriptor is open");
    }
    h = mix(h, static_cast<uint64_t>(nh->numFds));
    return hashBytes(h, &nh->data[nh->numFds], sizeof(int) * static_cast<size_t>(nh->numInts));
}

inline uint64_t hashString(uint64_t h, const hidl_string& s) {
    // Reads one byte past the stated size, so a string whose buffer lacks its terminator is caught
    // before hashing.
    require(s.c_str()[s.size()] == '\0', "a received string ends where its size says");
    return hashBytes(h, s.c_str(), s.size());
}

class FuzzService : public IHwCameraResourceService {
  public:
    // The order of the first seven names after kNone is fixed: they take the values 1 to 7, and
    // methodOfCode casts the transaction codes 1 to 7 straight to them. The later names are mapped
    // one by one.
    enum class Method {
        kNone,
        kIsCopybitSupportedOutFormat,
        kGetCopybitDefaultOutFormat,
        kGetCopybitOutUsage,
        kJpegencode,
        kCopybit,
        kJpegOpenClient,
        kJpegCloseClient,
        kInterfaceChain,
        kDebug,
        kInterfaceDescriptor,
        kGetHashChain,
        kSetHALInstrumentation,
        kPing,
        kGetDebugInfo,
        kNotifySyspropsChanged,
    };

    // What the last request reached, and what was answered (the bool, int32 or uint64 result).
    Method called = Method::kNone;
    int calls = 0;
    int64_t answer = 0;
    uint64_t answer64 = 0;

    void reset() {
        called = Method::kNone;
        calls = 0;
        answer = 0;
        answer64 = 0;
    }

    Return<bool> isCopybitSupportedOutFormat(int32_t outFormat) override {
        note(Method::kIsCopybitSupportedOutFormat);
        // Odd formats give true and even ones false, so both answers can be reached from the
        // input.
        answer = (outFormat & 1) != 0;
        return answer != 0;
    }
    Return<int32_t> getCopybitDefaultOutFormat() override {
        note(Method::kGetCopybitDefaultOutFormat);
        return answerInt(17);
    }
    Return<int32_t> getCopybitOutUsage(uint32_t value) override {
        note(Method::kGetCopybitOutUsage);
        // The exclusive or is one-to-one, so every 32-bit answer, negative ones included, can
        // occur.
        return answerInt(static_cast<int32_t>(value ^ 0x5a5a5a5au));
    }
    Return<void> jpegencode(const HwJpegEncoderConfig& config, jpegencode_cb _hidl_cb) override {
        note(Method::kJpegencode);
        uint64_t h = hashBytes(1, config.data, sizeof(config.data));
        // The inner call runs first, so handle1 is hashed before handle2 and swapping two
        // different handles normally changes the result.
        h = hashHandle(hashHandle(h, config.handle1), config.handle2);
        answer64 = h;
        // The second result is the upper half of the first, so the two normally differ and a
        // mix-up shows. Both are recorded before _hidl_cb runs, so they are in place for anything
        // that compares them within it.
        answer = static_cast<int32_t>(h >> 32);
        _hidl_cb(answer64, static_cast<int32_t>(answer));
        return {};
    }
    Return<int32_t> copybit(const HwCopybitParam& param) override {
        note(Method::kCopybit);
        uint64_t h = hashBytes(2, param.data, sizeof(param.data));
        h = hashBytes(h, param.data2, sizeof(param.data2));
        h = hashHandle(hashHandle(h, param.handle1), param.handle2);
        return answerInt(static_cast<int32_t>(h));
    }
    Return<int32_t> jpegOpenClient(uint32_t value1, uint32_t value2) override {
        note(Method::kJpegOpenClient);
        // Unsigned arithmetic wraps without undefined behaviour, and the order of arguments
        // matters: (1, 2) gives 29 and (2, 1) gives 61.
        return answerInt(static_cast<int32_t>(value1 * 31u - value2));
    }
    Return<int32_t> jpegCloseClient() override {
        note(Method::kJpegCloseClient);
        return answerInt(-2);
    }

    Return<void> interfaceChain(interfaceChain_cb cb) override {
        note(Method::kInterfaceChain);
        return IHwCameraResourceService::interfaceChain(cb);
    }
    Return<void> debug(const hidl_handle& fd, const hidl_vec<hidl_string>& options) override {
        note(Method::kDebug);
        uint64_t h = hashHandle(3, fd);
        // The strings are hashed for the sake of reading them; debug returns nothing, so answer64
        // never reaches a reply.
        for (const hidl_string& option : options) h = hashString(h, option);
        answer64 = h;
        return {};
    }
    Return<void> interfaceDescriptor(interfaceDescriptor_cb cb) override {
        note(Method::kInterfaceDescriptor);
        return IHwCameraResourceService::interfaceDescriptor(cb);
    }
    Return<void> getHashChain(getHashChain_cb cb) override {
        note(Method::kGetHashChain);
        return IHwCameraResourceService::getHashChain(cb);
    }
    Return<void> setHALInstrumentation() override {
        note(Method::kSetHALInstrumentation);
        return {};
    }
    Return<void> ping() override {
        note(Method::kPing);
        return {};
    }
    Return<void> getDebugInfo(getDebugInfo_cb cb) override {
        note(Method::kGetDebugInfo);
        return IHwCameraResourceService::getDebugInfo(cb);
    }
    Return<void> notifySyspropsChanged() override {
        note(Method::kNotifySyspropsChanged);
        return IHwCameraResourceService::notifySyspropsChanged();
    }

  private:
    // Counts as well as names the call, so a request dispatched twice can be told from one
    // dispatched once.
    void note(Method m) {
        called = m;
        ++calls;
    }
    // Widening to int64_t keeps the sign, so a recorded -2 still equals the int32_t read back from
    // a reply.
    int32_t answerInt(int32_t v) {
        answer = v;
        return v;
    }
};

}  // namespace camres_fuzz
