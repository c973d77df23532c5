// jpegencode's callback-once rule: the reply leaves from inside the implementation's call,
// and a second call or no call at all ends the process.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "StubFixture.h"

namespace {

using namespace camres_test;

// Exercises the timing and the count of jpegencode's reply on a stub that runs in this process.
// The first test watches the send callback directly, and the second reads the reply through the
// fixture. The two death tests make the implementation break the callback rule and compare the
// process's last words with the line fatalLine prepares.
TEST(StubJpegencodeTest, ReplyIsSentFromInsideTheCallbackBeforeJpegencodeReturns) {
    StubFixture f;
    // Starts at -1 so that a hook that never ran differs from one that ran before any reply, which
    // would leave 0.
    int repliesWhenCallbackReturned = -1;
    Served served;
    Request request(4);
    Parcel reply;
    f.impl->afterCallback = [&] { repliesWhenCallbackReturned = served.replies; };
    served.status = f.stub->onTransact(4, request.parcel, &reply, 0, [&](Parcel& sent) {
        ++served.replies;
        sent.setDataPosition(0);
        served.replyContent = readReply(4, sent);
    });
    EXPECT_EQ(served.status, OK);
    EXPECT_EQ(repliesWhenCallbackReturned, 1);
    EXPECT_EQ(served.replies, 1);
    // The size is 2^40 + 3: a reply cut to 32 bits would read 3.
    EXPECT_EQ(served.replyContent, "ok 1099511627779 -7");
}

TEST(StubJpegencodeTest, ValuesAtTheirLimitsPassUnchanged) {
    StubFixture f;
    f.impl->encodedSize = UINT64_MAX;
    f.impl->encodeResult = INT32_MIN;
    Request request(4);
    const Served served = f.serve(4, request.parcel);
    EXPECT_EQ(served.replyContent, "ok 18446744073709551615 -2147483648");
}

std::string fatalLine(const std::string& message) {
    // The fatal log line: tag, then the message, both matched literally.
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    const std::string line =
        "F vendor.velto.hardware.camera.camResource@1.0::HwCameraResourceService: " + message;
    // In the replacement, $& stands for the matched character, so each special one gains a
    // backslash: "1.0" becomes "1\.0".
    return std::regex_replace(line, special, R"(\$&)");
}

TEST(StubJpegencodeDeathTest, SecondCallbackEndsTheProcess) {
    // This style starts the test binary anew for the child instead of continuing from a bare fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            StubFixture f;
            f.impl->encode = RecordingService::Encode::kTwice;
            Request request(4);
            f.serve(4, request.parcel);
        },
        fatalLine("jpegencode: _hidl_cb called a second time, but must be called once."));
}

TEST(StubJpegencodeDeathTest, MissingCallbackEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            StubFixture f;
            f.impl->encode = RecordingService::Encode::kNever;
            Request request(4);
            f.serve(4, request.parcel);
        },
        fatalLine("jpegencode: _hidl_cb not called, but must be called once."));
}

}  // namespace
