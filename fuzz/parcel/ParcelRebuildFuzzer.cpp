// Fuzzes the rebuild of a received message and a stub-like read of the result.
// Input: one byte giving the number of descriptors to attach (mod 8), then the message.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <hidl/HidlBinderSupport.h>
#include <hidl/HidlSupport.h>
#include <hidl/Status.h>
#include <hwbinder/Parcel.h>
#include <hwhost/ParcelWire.h>

using android::OK;
using android::hardware::hidl_handle;
using android::hardware::hidl_string;
using android::hardware::Parcel;

namespace {

struct alignas(8) Record {
    uint8_t plain[24];
    hidl_handle handle1;
    hidl_string name;
    hidl_handle handle2;
};

// Touches every byte a reader would, so the sanitizer sees any read past a buffer.
void readLikeAStub(const Parcel& p) {
    const char* token = nullptr;
    if (p.readCString(&token) == OK && token != nullptr) (void)strlen(token);
    android::hardware::Status status;
    (void)android::hardware::readFromParcel(&status, p);
    size_t parent = 0;
    const void* ptr = nullptr;
    for (size_t size : {sizeof(Record), size_t{56}, size_t{72}}) {
        if (p.readBuffer(size, &parent, &ptr) != OK) continue;
        const auto* r = static_cast<const Record*>(ptr);
        if (size == sizeof(Record)) {
            if (readEmbeddedFromParcel(r->handle1, p, parent, offsetof(Record, handle1)) != OK) return;
            if (readEmbeddedFromParcel(r->name, p, parent, offsetof(Record, name)) != OK) return;
            if (strlen(r->name.c_str()) > r->name.size()) abort();
            if (readEmbeddedFromParcel(r->handle2, p, parent, offsetof(Record, handle2)) != OK) return;
        } else {
            const auto* h1 = reinterpret_cast<const hidl_handle*>(static_cast<const uint8_t*>(ptr) + 24);
            const auto* h2 = reinterpret_cast<const hidl_handle*>(static_cast<const uint8_t*>(ptr) + size - 16);
            if (readEmbeddedFromParcel(*h1, p, parent, 24) != OK) return;
            if (readEmbeddedFromParcel(*h2, p, parent, size - 16) != OK) return;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const size_t fdCount = data[0] % 8;
    std::vector<hwhost::UniqueFd> fds;
    std::vector<int> numbers;
    for (size_t i = 0; i < fdCount; ++i) {
        fds.emplace_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
        numbers.push_back(fds.back().get());
    }
    {
        Parcel p;
        if (hwhost::ParcelWire::tryRebuild(data + 1, size - 1, std::move(fds), &p) == OK) readLikeAStub(p);
    }
    // Accepted or refused, the parcel is gone and every descriptor it was given must be closed.
    for (int fd : numbers) {
        if (fcntl(fd, F_GETFD) != -1) {
            fprintf(stderr, "descriptor %d leaked\n", fd);
            abort();
        }
    }
    return 0;
}
