// The team's own test, beside the kit's checks in the same binary.
#include <gtest/gtest.h>

#include "TeamCameraResource.h"

TEST(TeamTest, DefaultFormatIsRgba) {
    android::sp<TeamCameraResource> impl = new TeamCameraResource();
    EXPECT_EQ(static_cast<int32_t>(impl->getCopybitDefaultOutFormat()), 1);
}
