// jpegencode in process: what it writes decodes to the source picture, and every kind of bad
// input gets its result code with nothing written.
#include <fcntl.h>

#include <functional>

#include "Fixture.h"
#include "JpegDecode.h"
#include "TestPicture.h"

namespace {

using namespace camres_test;
using namespace camres_example;

// Both sides are even, as the 4:2:0 formats need; the bad-input cases derive their odd and
// oversized pictures from these.
constexpr int kW = 64;
constexpr int kH = 48;

// GoogleTest builds a new fixture for each test, so each one starts with its own service object
// and no client left over from another.
class JpegTest : public ::testing::Test {
  protected:
    // The size given here is the largest picture the client may encode. A failure here is fatal,
    // so the test body does not run without a client.
    void SetUp() override { ASSERT_EQ(static_cast<int32_t>(mImpl->jpegOpenClient(kW, kH)), kOk); }
    void TearDown() override { mImpl->jpegCloseClient(); }

    // The gradient in `format`, converted by the service's own copybit.
    std::vector<uint8_t> sourceIn(int32_t format) {
        const std::vector<uint8_t> rgba = gradientRgba(kW, kH);
        if (format == kFormatRgba8888) return rgba;
        // The destination file must already have its full size, so it is made of zero bytes for
        // copybit to overwrite. Source and destination have the same size and no rotation is set,
        // so only the format changes.
        CopybitRequest r;
        r.source = {kFormatRgba8888, kW, kH, 0, 0};
        r.destination = {format, kW, kH, 0, 0};
        const FdHandle src = memfdOf(rgba);
        const FdHandle dst = memfdOf(std::vector<uint8_t>(pictureBytes(r.destination)));
        // EXPECT is used because ASSERT cannot appear in a function that returns a value.
        EXPECT_EQ(copybit(mImpl, r, src, dst), kOk);
        return dst.contents();
    }

    // A request that is valid in every field, which the bad-input cases then spoil one aspect at a
    // time. The capacity of 1048576 bytes is far above the 12288 bytes of the raw RGBA picture, so
    // it does not limit a normal encode.
    static JpegRequest request(int32_t format) {
        JpegRequest r;
        r.input = {format, kW, kH, 0, 0};
        r.inputSize = static_cast<uint32_t>(pictureBytes(r.input));
        r.outputCapacity = 1 << 20;
        r.quality = 92;
        return r;
    }

    ::android::sp<ExampleCameraResource> mImpl = new ExampleCameraResource();
};

// Each result is compared with the original RGBA gradient, not with the converted input, so a
// mix-up of planes or chroma order in either step shows as a wrong colour. The tolerance of 12 has
// to cover both the conversion and the JPEG loss.
TEST_F(JpegTest, EachInputFormatEncodesToAJpegThatDecodesToTheSource) {
    const std::vector<uint8_t> rgba = gradientRgba(kW, kH);
    for (const int32_t format : {kFormatRgba8888, kFormatNv21, kFormatI420}) {
        SCOPED_TRACE(formatName(format));
        const FdHandle in = memfdOf(sourceIn(format));
        const FdHandle out = memfdOf({});
        const EncodeResult e = jpegencode(mImpl, request(format), in, out);
        EXPECT_EQ(e.calls, 1);
        ASSERT_EQ(e.result, kOk) << resultName(e.result);
        const std::vector<uint8_t> jpeg = out.contents();
        // The output file starts empty, so its length must equal the size reported to the
        // callback.
        ASSERT_EQ(jpeg.size(), e.size);
        expectLooksLike(decodeJpeg(jpeg), rgba, kW, kH, 12);
    }
}

// Each case departs from a good call either through `edit`, which changes the request, or through
// `in` and `out`, which change the descriptors. That ties the expected code to one cause.
TEST_F(JpegTest, BadInputGetsItsResultCodeAndWritesNothing) {
    enum In { kGoodIn, kShortIn, kPipeIn };
    enum Out { kGoodOut, kReadOnlyOut };
    const struct {
        const char* name;
        std::function<void(JpegRequest&)> edit;
        In in;
        Out out;
        int32_t expected;
    } cases[] = {
        {"quality 0", [](JpegRequest& r) { r.quality = 0; }, kGoodIn, kGoodOut, kBadArgument},
        {"quality 101", [](JpegRequest& r) { r.quality = 101; }, kGoodIn, kGoodOut, kBadArgument},
        {"reserved byte set", [](JpegRequest& r) { r.reserved[0] = 1; }, kGoodIn, kGoodOut,
         kBadArgument},
        {"unsupported format", [](JpegRequest& r) { r.input.format = 0x32315659; }, kGoodIn,
         kGoodOut, kUnsupportedFormat},
        {"odd I420 height",
         [](JpegRequest& r) {
             // Format and height change together, since an odd height is refused here for its
             // halved chroma rows. The picture stays within the client's size and the RGBA
             // inputSize is more than it needs, so neither of those can cause the refusal.
             r.input.format = kFormatI420;
             r.input.height = kH - 1;
         },
         kGoodIn, kGoodOut, kBadGeometry},
        {"larger than the client opened for", [](JpegRequest& r) { r.input.width = kW + 2; },
         kGoodIn, kGoodOut, kBadGeometry},
        {"input size below the picture", [](JpegRequest& r) { r.inputSize -= 1; }, kGoodIn,
         kGoodOut, kSourceTooSmall},
        {"input file shorter than the picture", nullptr, kShortIn, kGoodOut, kSourceTooSmall},
        {"capacity below the stream", [](JpegRequest& r) { r.outputCapacity = 64; }, kGoodIn,
         kGoodOut, kDestinationTooSmall},
        {"input is a pipe", nullptr, kPipeIn, kGoodOut, kBadDescriptor},
        {"output open for reading only", nullptr, kGoodIn, kReadOnlyOut, kBadDescriptor},
    };
    const std::vector<uint8_t> rgba = gradientRgba(kW, kH);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        JpegRequest r = request(kFormatRgba8888);
        // A nullptr edit makes an empty std::function, which tests false; those cases keep the
        // valid request and spoil only a descriptor.
        if (c.edit) c.edit(r);
        int pipeFds[2] = {-1, -1};
        ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
        const FdHandle pipeRead(pipeFds[0]);
        const FdHandle pipeWrite(pipeFds[1]);
        // The short file has 12287 bytes while the request still claims 12288, so the service has
        // to look at the file's real size. The pipe end is duplicated so that `in` has a
        // descriptor of its own.
        const FdHandle in = c.in == kPipeIn    ? FdHandle(dup(pipeRead.fd()))
                            : c.in == kShortIn ? memfdOf({rgba.begin(), rgba.end() - 1})
                                               : memfdOf(rgba);
        const FdHandle outFile = memfdOf({});
        // Opening through /proc gives a new open file with its own read-only mode, whereas dup
        // would share the writable one. Both ways lead to the same memory file, so `outFile` sees
        // whatever is written through `out`.
        const FdHandle out =
            c.out == kReadOnlyOut
                ? FdHandle(open(("/proc/self/fd/" + std::to_string(outFile.fd())).c_str(),
                                O_RDONLY | O_CLOEXEC))
                : FdHandle(dup(outFile.fd()));
        const EncodeResult e = jpegencode(mImpl, r, in, out);
        // A refusal still has to run the callback exactly once, with size 0, and leave the file
        // empty.
        EXPECT_EQ(e.calls, 1);
        EXPECT_EQ(e.result, c.expected) << resultName(c.expected);
        EXPECT_EQ(e.size, 0u);
        EXPECT_TRUE(outFile.contents().empty());
    }
}

// This is a plain TEST because the fixture would open a client beforehand. The same request is
// sent before opening, while open and after closing, so only the client's state can explain the
// different answers.
TEST(JpegClientTest, EncodingNeedsAnOpenClient) {
    const ::android::sp<ExampleCameraResource> impl = new ExampleCameraResource();
    const FdHandle in = memfdOf(gradientRgba(kW, kH));
    const FdHandle out = memfdOf({});
    JpegRequest r;
    r.input = {kFormatRgba8888, kW, kH, 0, 0};
    r.inputSize = kW * kH * 4;
    r.outputCapacity = 1 << 20;
    r.quality = 80;
    EXPECT_EQ(jpegencode(impl, r, in, out).result, kNoClient);
    ASSERT_EQ(static_cast<int32_t>(impl->jpegOpenClient(kW, kH)), kOk);
    EXPECT_EQ(jpegencode(impl, r, in, out).result, kOk);
    ASSERT_EQ(static_cast<int32_t>(impl->jpegCloseClient()), kOk);
    EXPECT_EQ(jpegencode(impl, r, in, out).result, kNoClient);
}

}  // namespace
