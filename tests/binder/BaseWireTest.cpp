// What the base interface's results carry on the wire beyond their fields: nothing.
#include <gtest/gtest.h>
#include <hwhost/ParcelWire.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "BaseWire.h"

namespace {

using ::android::hardware::Parcel;
using ::android::hidl::base::V1_0::DebugInfo;

TEST(BaseWireTest, DebugInfoLeavesTheProcessWithoutWhatItsPaddingHeld) {
    // A DebugInfo made where the stack held other bytes: its padding keeps them.
    alignas(DebugInfo) unsigned char storage[sizeof(DebugInfo)];
    std::memset(storage, 0xA5, sizeof(storage));
    DebugInfo* info = new (storage) DebugInfo;
    info->pid = 7;
    info->ptr = 0;
    info->arch = DebugInfo::Architecture::IS_64BIT;

    Parcel parcel;
    ASSERT_EQ(::android::hidl::base::V1_0::wire::writeDebugInfo(&parcel, *info), ::android::OK);
    std::vector<uint8_t> bytes;
    std::vector<int> fds;
    ASSERT_EQ(::hwhost::ParcelWire::flatten(parcel, &bytes, &fds), ::android::OK);
    const uint8_t stale[] = {0xA5, 0xA5, 0xA5, 0xA5};
    EXPECT_EQ(std::search(bytes.begin(), bytes.end(), std::begin(stale), std::end(stale)),
              bytes.end());
    info->~DebugInfo();
}

}  // namespace
