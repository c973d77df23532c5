// Builds a message from fuzz bytes through the parcel's write API and flattens it, so that a
// mutation changes a message's structure (its objects, their parents, offsets and handles)
// and still yields a message that the rebuild accepts; the receiver is then fed its wire form.
#pragma once

#include <android/hidl/base/1.0/IBase.h>
#include <hwbinder/Parcel.h>
#include <hwhost/ParcelWire.h>
#include <vendor/velto/hardware/camera/camResource/1.0/IHwCameraResourceService.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "FuzzInput.h"

namespace camres_fuzz {

class ByteReader {
  public:
    ByteReader(const uint8_t* data, size_t size) : mData(data), mSize(size) {}
    bool empty() const { return mSize == 0; }
    uint8_t u8() { return mSize > 0 ? (--mSize, *mData++) : 0; }
    // Past the end the rest reads as zeros.
    void take(void* out, size_t len) {
        const size_t n = std::min(len, mSize);
        memcpy(out, mData, n);
        memset(static_cast<uint8_t*>(out) + n, 0, len - n);
        mData += n;
        mSize -= n;
    }
    uint32_t u32() {
        uint32_t v;
        take(&v, sizeof(v));
        return v;
    }
    uint64_t u64() {
        uint64_t v;
        take(&v, sizeof(v));
        return v;
    }

  private:
    const uint8_t* mData;
    size_t mSize;
};

// Writes the script's parcel and appends its wire form to `*message`; `*fdCount` is the number
// of descriptors that travel with it. False when the parcel refuses to flatten what was written.
inline bool buildScriptedMessage(const uint8_t* data, size_t size, std::vector<uint8_t>* message,
                                 size_t* fdCount) {
    using ::android::OK;
    // Any open descriptor will do: only the receiver's copies are used.
    static const int kAnyFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ByteReader r(data, size);
    ::android::hardware::Parcel parcel;
    // The parcel refers to these without copying: they must outlive the flatten.
    std::vector<std::unique_ptr<uint64_t[]>> storage;
    std::vector<size_t> buffers;  // object handles of the buffers written
    struct HandleDeleter {
        void operator()(native_handle_t* h) const { native_handle_delete(h); }
    };
    std::vector<std::unique_ptr<native_handle_t, HandleDeleter>> handles;

    auto bytesOf = [&](size_t len) -> void* {
        storage.emplace_back(new uint64_t[std::max<size_t>((len + 7) / 8, 1)]());
        r.take(storage.back().get(), len);
        return storage.back().get();
    };
    // Record, string and vector sizes most often, any other small size now and then.
    auto length = [&]() -> size_t {
        static constexpr size_t kLengths[] = {0, 8, 16, 24, 32, 56, 72, 1};
        const uint8_t b = r.u8();
        return (b & 8) == 0 ? kLengths[b % 8] : r.u8();
    };
    auto handle = [&]() -> const native_handle_t* {
        const uint8_t shape = r.u8();
        if (shape % 4 == 0) return nullptr;
        const int numFds = (shape >> 2) % 3;
        const int numInts = (shape >> 4) % 3;
        handles.emplace_back(native_handle_create(numFds, numInts));
        native_handle_t* h = handles.back().get();
        for (int i = 0; i < numFds; ++i) h->data[i] = kAnyFd;
        for (int i = 0; i < numInts; ++i) h->data[numFds + i] = static_cast<int>(r.u32());
        return h;
    };
    auto parentAndOffset = [&](size_t* parent, size_t* offset) {
        if (buffers.empty()) return false;
        *parent = buffers[r.u8() % buffers.size()];
        *offset = static_cast<size_t>(r.u8() % 16) * 8;
        return true;
    };

    while (!r.empty()) {
        size_t parent = 0;
        size_t offset = 0;
        size_t object = 0;
        switch (r.u8() % 10) {
            case 0:
                (void)parcel.writeInterfaceToken(::vendor::velto::hardware::camera::camResource::
                                                     V1_0::IHwCameraResourceService::descriptor);
                break;
            case 1:
                (void)parcel.writeInterfaceToken(::android::hidl::base::V1_0::IBase::descriptor);
                break;
            case 2:
                (void)parcel.writeInt32(static_cast<int32_t>(r.u32()));
                break;
            case 3:
                (void)parcel.writeUint64(r.u64());
                break;
            case 4: {
                const size_t len = r.u8() % 48;
                (void)parcel.write(bytesOf(len), len);
                break;
            }
            case 5: {
                char text[32];
                r.take(text, sizeof(text) - 1);
                text[r.u8() % sizeof(text)] = '\0';
                text[sizeof(text) - 1] = '\0';
                (void)parcel.writeCString(text);
                break;
            }
            case 6: {
                const size_t len = length();
                if (parcel.writeBuffer(bytesOf(len), len, &object) == OK) buffers.push_back(object);
                break;
            }
            case 7: {
                if (!parentAndOffset(&parent, &offset)) break;
                const size_t len = length();
                const void* bytes = (len == 0 && (r.u8() & 1) != 0) ? nullptr : bytesOf(len);
                if (parcel.writeEmbeddedBuffer(bytes, len, &object, parent, offset) == OK) {
                    buffers.push_back(object);
                }
                break;
            }
            case 8:
                if (parentAndOffset(&parent, &offset)) {
                    (void)parcel.writeEmbeddedNativeHandle(handle(), parent, offset);
                }
                break;
            default:
                (void)parcel.writeNativeHandleNoDup(handle());
                break;
        }
    }
    std::vector<int> fds;
    if (::hwhost::ParcelWire::flatten(parcel, message, &fds) != OK) return false;
    *fdCount = fds.size();
    return true;
}

// The message an input describes, in either form: `fdByte` with its top bit set means the
// bytes are a script for the parcel API, otherwise they are the message itself and the byte's
// low bits say how many descriptors arrive with it.
struct FuzzMessage {
    std::vector<uint8_t> scripted;
    const uint8_t* bytes = nullptr;
    size_t size = 0;
    size_t fdCount = 0;

    // False when a script wrote a message the parcel refuses to flatten.
    bool build(uint8_t fdByte, const uint8_t* data, size_t len) {
        if ((fdByte & 0x80) == 0) {
            bytes = data;
            size = len;
            fdCount = fdByte % kMaxFds;
            return true;
        }
        if (!buildScriptedMessage(data, len, &scripted, &fdCount)) return false;
        bytes = scripted.data();
        size = scripted.size();
        return true;
    }
};

}  // namespace camres_fuzz
