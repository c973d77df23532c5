// What a parcel rebuilt from a received message owns: shared by the parcel and the wire.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <cutils/native_handle.h>
#include <hwbinder/Parcel.h>

namespace android {
namespace hardware {

struct Parcel::Owned {
    // Every buffer of the message, each at an 8-aligned offset.
    std::unique_ptr<uint64_t[]> arena;
    // Closed and freed with the parcel: received descriptors have no other owner.
    std::vector<native_handle_t*> handles;

    Owned() = default;
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned() {
        for (native_handle_t* h : handles) {
            native_handle_close(h);
            native_handle_delete(h);
        }
    }
};

}  // namespace hardware
}  // namespace android
