// copybit in process: conversions checked against BT.601 computed here, rotation and scaling
// by pixel position, strides and offsets, and one result code for each kind of bad input.
#include <fcntl.h>
#include <sys/stat.h>

#include <functional>

#include "Fixture.h"

namespace {

using namespace camres_test;
using namespace camres_example;

// Each test gets a fixture of its own, and with it a new implementation that shares no state with
// other tests.
class CopybitTest : public ::testing::Test {
  protected:
    ::android::sp<ExampleCameraResource> mImpl = new ExampleCameraResource();
};

// Four 2x2 blocks of solid colour side by side: every chroma sample covers one colour.
constexpr int kBlocks = 4;
const uint8_t kColours[kBlocks][3] = {{255, 0, 0}, {0, 200, 0}, {30, 60, 220}, {128, 128, 128}};

// Builds an 8x2 picture of 64 bytes in which x / 2 picks the block: the pixel at x 5, y 1 starts
// at byte (8 + 5) * 4 = 52 and has the colour of block 2.
std::vector<uint8_t> blockRgba() {
    std::vector<uint8_t> px(kBlocks * 2 * 2 * 4);
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < kBlocks * 2; ++x) {
            uint8_t* p = &px[static_cast<size_t>((y * kBlocks * 2 + x) * 4)];
            const uint8_t* c = kColours[x / 2];
            p[0] = c[0];
            p[1] = c[1];
            p[2] = c[2];
            p[3] = 255;
        }
    }
    return px;
}

// Both formats hold the same samples and differ only in where the chroma lies, so one picture and
// one set of expected values serve for both.
TEST_F(CopybitTest, RgbaToNv21AndI420MatchBt601) {
    for (const int32_t format : {kFormatNv21, kFormatI420}) {
        SCOPED_TRACE(formatName(format));
        CopybitRequest r;
        r.source = {kFormatRgba8888, kBlocks * 2, 2, 0, 0};
        r.destination = {format, kBlocks * 2, 2, 0, 0};
        const FdHandle src = memfdOf(blockRgba());
        const FdHandle dst = memfdOf(std::vector<uint8_t>(pictureBytes(r.destination)));
        ASSERT_EQ(copybit(mImpl, r, src, dst), kOk);
        const std::vector<uint8_t> out = dst.contents();
        const size_t w = kBlocks * 2;
        for (size_t x = 0; x < w; ++x) {
            const uint8_t* c = kColours[x / 2];
            const Yuv want = bt601FromRgb(c[0], c[1], c[2]);
            // The tolerance of 2 leaves room for the rounding of an integer conversion against the
            // exact value.
            EXPECT_NEAR(out[x], want.y, 2) << "Y at x " << x;
            EXPECT_NEAR(out[w + x], want.y, 2) << "Y at x " << x << ", row 1";
        }
        for (size_t b = 0; b < kBlocks; ++b) {
            const Yuv want = bt601FromRgb(kColours[b][0], kColours[b][1], kColours[b][2]);
            // The chroma follows two rows of 8 luma bytes, at 16. For block 1, I420 has U at 17
            // and V at 16 + 4 + 1 = 21, while NV21 interleaves with V first: V at 18 and U at 19.
            const size_t chroma = 2 * w;
            const double u = format == kFormatI420 ? out[chroma + b] : out[chroma + 2 * b + 1];
            const double v =
                format == kFormatI420 ? out[chroma + kBlocks + b] : out[chroma + 2 * b];
            EXPECT_NEAR(u, want.u, 2) << "U of block " << b;
            EXPECT_NEAR(v, want.v, 2) << "V of block " << b;
        }
    }
}

// The reverse direction, from a picture written by hand: 16 luma bytes and 8 chroma bytes. Block 1
// has both chroma values at the neutral 128 and so must come out grey.
TEST_F(CopybitTest, Nv21AndI420ToRgbaMatchBt601) {
    const uint8_t ys[kBlocks] = {40, 100, 160, 220};
    const uint8_t us[kBlocks] = {90, 128, 150, 110};
    const uint8_t vs[kBlocks] = {160, 128, 100, 140};
    for (const int32_t format : {kFormatNv21, kFormatI420}) {
        SCOPED_TRACE(formatName(format));
        const size_t w = kBlocks * 2;
        std::vector<uint8_t> yuv(w * 2 + kBlocks * 2);
        // Both luma rows are the same, so a block has one luma value for all four of its pixels.
        for (size_t x = 0; x < w; ++x) yuv[x] = yuv[w + x] = ys[x / 2];
        for (size_t b = 0; b < kBlocks; ++b) {
            if (format == kFormatI420) {
                yuv[2 * w + b] = us[b];
                yuv[2 * w + kBlocks + b] = vs[b];
            } else {
                yuv[2 * w + 2 * b] = vs[b];
                yuv[2 * w + 2 * b + 1] = us[b];
            }
        }
        CopybitRequest r;
        r.source = {format, static_cast<uint16_t>(w), 2, 0, 0};
        r.destination = {kFormatRgba8888, static_cast<uint16_t>(w), 2, 0, 0};
        const FdHandle src = memfdOf(yuv);
        const FdHandle dst = memfdOf(std::vector<uint8_t>(pictureBytes(r.destination)));
        ASSERT_EQ(copybit(mImpl, r, src, dst), kOk);
        const std::vector<uint8_t> out = dst.contents();
        for (size_t i = 0; i < w * 2; ++i) {
            // Maps a pixel to its block whatever its row: pixel 13 is in column 13 % 8 = 5, hence
            // block 2.
            const size_t b = (i % w) / 2;
            const Rgb want = bt601ToRgb(ys[b], us[b], vs[b]);
            // The margin is wider than for luma and chroma above because the conversion multiplies
            // chroma by more than one for red and blue, which enlarges rounding errors.
            EXPECT_NEAR(out[i * 4 + 0], want.r, 4) << "R of pixel " << i;
            EXPECT_NEAR(out[i * 4 + 1], want.g, 4) << "G of pixel " << i;
            EXPECT_NEAR(out[i * 4 + 2], want.b, 4) << "B of pixel " << i;
            // The YUV formats carry no alpha, so the conversion has to fill in opaque.
            EXPECT_EQ(out[i * 4 + 3], 255);
        }
    }
}

// Each RGBA pixel names its own position, so a rotation shows where every pixel went.
TEST_F(CopybitTest, RotationMovesEveryPixelByQuarterTurns) {
    // Unequal sides make a mix-up of width and height show, which a square picture could hide.
    constexpr int kW = 3;
    constexpr int kH = 2;
    std::vector<uint8_t> src(kW * kH * 4);
    for (int y = 0; y < kH; ++y) {
        for (int x = 0; x < kW; ++x) {
            uint8_t* p = &src[static_cast<size_t>((y * kW + x) * 4)];
            p[0] = static_cast<uint8_t>(x);
            p[1] = static_cast<uint8_t>(y);
            p[2] = 7;
            p[3] = 255;
        }
    }
    const struct {
        uint16_t rotation;
        // Inverse mapping, from a destination pixel back to its source. For 90 degrees,
        // destination (0, 0) comes from source (0, 1): the bottom left corner moves to the top
        // left, which is a clockwise turn.
        std::function<std::pair<int, int>(int, int)> sourceOf;  // (dst x, dst y) -> (x, y)
    } cases[] = {
        {90, [](int dx, int dy) { return std::make_pair(dy, kH - 1 - dx); }},
        {180, [](int dx, int dy) { return std::make_pair(kW - 1 - dx, kH - 1 - dy); }},
        {270, [](int dx, int dy) { return std::make_pair(kW - 1 - dy, dx); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rotation);
        // A quarter turn makes 3x2 into 2x3. The destination takes the swapped sides so that
        // pixels only move and no scaling comes in, which is what allows the exact comparison
        // below.
        const bool quarter = c.rotation != 180;
        CopybitRequest r;
        r.source = {kFormatRgba8888, kW, kH, 0, 0};
        r.destination = {kFormatRgba8888, static_cast<uint16_t>(quarter ? kH : kW),
                         static_cast<uint16_t>(quarter ? kW : kH), 0, 0};
        r.rotation = c.rotation;
        const FdHandle in = memfdOf(src);
        const FdHandle out = memfdOf(std::vector<uint8_t>(src.size()));
        ASSERT_EQ(copybit(mImpl, r, in, out), kOk);
        const std::vector<uint8_t> px = out.contents();
        for (int dy = 0; dy < r.destination.height; ++dy) {
            for (int dx = 0; dx < r.destination.width; ++dx) {
                const auto [sx, sy] = c.sourceOf(dx, dy);
                // Rows are as wide as the destination, which is 2 and not kW after a quarter turn.
                const uint8_t* p = &px[static_cast<size_t>((dy * r.destination.width + dx) * 4)];
                EXPECT_EQ(p[0], sx) << "at " << dx << "," << dy;
                EXPECT_EQ(p[1], sy) << "at " << dx << "," << dy;
            }
        }
    }
}

TEST_F(CopybitTest, ScalingKeepsASolidColourAndRotatesYuvPlanes) {
    // RGBA halved, and NV21 doubled and turned: a solid picture stays that colour.
    std::vector<uint8_t> rgba(16 * 8 * 4);
    for (size_t i = 0; i < rgba.size(); i += 4) {
        rgba[i] = 10;
        rgba[i + 1] = 120;
        rgba[i + 2] = 240;
        rgba[i + 3] = 255;
    }
    CopybitRequest half;
    half.source = {kFormatRgba8888, 16, 8, 0, 0};
    half.destination = {kFormatRgba8888, 8, 4, 0, 0};
    const FdHandle src = memfdOf(rgba);
    const FdHandle dst = memfdOf(std::vector<uint8_t>(8 * 4 * 4));
    ASSERT_EQ(copybit(mImpl, half, src, dst), kOk);
    const std::vector<uint8_t> halved = dst.contents();
    // Byte i belongs to channel i % 4, so the first source pixel serves as the expected value for
    // all. The match is exact: averaging equal values must not shift them.
    for (size_t i = 0; i < halved.size(); ++i) EXPECT_EQ(halved[i], rgba[i % 4]) << i;

    // Y rows 0..3 of a 4x4 I420 picture hold 10, 20, 30, 40: after a quarter turn clockwise
    // and a doubling, columns run 40 .. 10 from left to right.
    std::vector<uint8_t> i420(4 * 4 * 3 / 2, 128);
    for (size_t y = 0; y < 4; ++y) {
        // Every row has one value of its own and no variation along x, so after the turn the
        // values must vary along x alone.
        for (size_t x = 0; x < 4; ++x) i420[y * 4 + x] = static_cast<uint8_t>(10 * (y + 1));
    }
    CopybitRequest turn;
    turn.source = {kFormatI420, 4, 4, 0, 0};
    turn.destination = {kFormatI420, 8, 8, 0, 0};
    turn.rotation = 90;
    const FdHandle in = memfdOf(i420);
    const FdHandle out = memfdOf(std::vector<uint8_t>(pictureBytes(turn.destination)));
    ASSERT_EQ(copybit(mImpl, turn, in, out), kOk);
    const std::vector<uint8_t> turned = out.contents();
    for (size_t y = 0; y < 8; ++y) {
        // The left column comes from the bottom source row, which holds 40, and the right one from
        // the top row, which holds 10. The margin of 3 leaves room for interpolation.
        EXPECT_NEAR(turned[y * 8 + 0], 40, 3);
        EXPECT_NEAR(turned[y * 8 + 7], 10, 3);
        // The added 1 turns the comparison into "not greater than": the values may stay level from
        // column 1 to column 2 but must not rise.
        EXPECT_LT(turned[y * 8 + 2], turned[y * 8 + 1] + 1);
    }
    // The 8x8 luma plane ends at byte 64. The source chroma is 128 throughout, so turning and
    // scaling it must give exactly 128 again.
    for (size_t i = 64; i < turned.size(); ++i) EXPECT_EQ(turned[i], 128) << "chroma " << i;
}

TEST_F(CopybitTest, StridesAndOffsetsAreHonouredAndPaddingKept) {
    // A 2x2 RGBA source at offset 5 with 4 bytes of padding a row, into a destination at
    // offset 3 with 8: only the destination's pixels change.
    std::vector<uint8_t> src(5 + 12 * 2, 0x11);
    for (size_t y = 0; y < 2; ++y) {
        // Row 1 starts at 5 + 12 = 17 and holds 8 to 15. The rest keeps 0x11, which would show up
        // in the destination if padding were copied.
        for (size_t i = 0; i < 8; ++i) src[5 + y * 12 + i] = static_cast<uint8_t>(y * 8 + i);
    }
    std::vector<uint8_t> expected(3 + 16 * 2 + 7, 0xAB);
    for (size_t y = 0; y < 2; ++y) {
        // The same pixels at the destination's own spacing, with row 1 at 3 + 16 = 19. All else
        // stays 0xAB, including 7 bytes past the last row.
        for (size_t i = 0; i < 8; ++i) expected[3 + y * 16 + i] = static_cast<uint8_t>(y * 8 + i);
    }
    CopybitRequest r;
    r.source = {kFormatRgba8888, 2, 2, 12, 5};
    r.destination = {kFormatRgba8888, 2, 2, 16, 3};
    const FdHandle in = memfdOf(src);
    const FdHandle out = memfdOf(std::vector<uint8_t>(expected.size(), 0xAB));
    ASSERT_EQ(copybit(mImpl, r, in, out), kOk);
    // Compares the whole file, so a write before the offset, between the rows or past the end
    // fails as well.
    EXPECT_EQ(out.contents(), expected);
}

// A descriptor of the same memory file reopened with other flags.
FdHandle reopen(const FdHandle& h, int flags) {
    // Opening through /proc gives a new open file with an access mode of its own. A dup would
    // share the mode of the original.
    return FdHandle(open(("/proc/self/fd/" + std::to_string(h.fd())).c_str(), flags | O_CLOEXEC));
}

// Each case starts from a valid 4x4 conversion from RGBA to NV21 and spoils one thing, so the code
// returned can be traced to that one fault.
TEST_F(CopybitTest, BadInputGetsItsResultCodeAndLeavesTheDestinationAlone) {
    enum Src { kGoodSrc, kShortSrc, kNoSrc, kPipeSrc, kWriteOnlySrc, kPathSrc };
    enum Dst { kGoodDst, kShortDst, kReadOnlyDst, kDirDst };
    // The values sit close to the limits where that matters: a row takes 4 * 4 = 16 bytes and the
    // short stride is 15, and the short files lack a single byte.
    const struct {
        const char* name;
        // Null for the cases whose fault lies in a descriptor and not in the request.
        std::function<void(CopybitRequest&)> edit;
        Src src;
        Dst dst;
        int32_t expected;
    } cases[] = {
        {"no source handle", nullptr, kNoSrc, kGoodDst, kBadArgument},
        {"reserved byte set", [](CopybitRequest& r) { r.reserved[5] = 1; }, kGoodSrc, kGoodDst,
         kBadArgument},
        {"rotation 45", [](CopybitRequest& r) { r.rotation = 45; }, kGoodSrc, kGoodDst,
         kBadArgument},
        {"zero width", [](CopybitRequest& r) { r.source.width = 0; }, kGoodSrc, kGoodDst,
         kBadGeometry},
        {"side over the bound", [](CopybitRequest& r) { r.destination.width = kMaxSide + 2; },
         kGoodSrc, kGoodDst, kBadGeometry},
        {"too many pixels", [](CopybitRequest& r) { r.source.width = r.source.height = kMaxSide; },
         kGoodSrc, kGoodDst, kBadGeometry},
        {"odd NV21 width", [](CopybitRequest& r) { r.destination.width = 3; }, kGoodSrc, kGoodDst,
         kBadGeometry},
        {"stride below a row", [](CopybitRequest& r) { r.source.stride = 15; }, kGoodSrc, kGoodDst,
         kBadGeometry},
        {"stride that overflows with the height",
         [](CopybitRequest& r) {
             // In 32 bits, 0xFFFFFFFF * 4096 wraps to 0xFFFFF000, so a size computed that way
             // would be wrong. The expected answer is a geometry error, not a source that is too
             // small.
             r.source.stride = 0xFFFFFFFFu;
             r.source.height = 4096;
         },
         kGoodSrc, kGoodDst, kBadGeometry},
        {"unsupported source format", [](CopybitRequest& r) { r.source.format = 0x32315659; },
         kGoodSrc, kGoodDst, kUnsupportedFormat},
        {"unsupported destination format", [](CopybitRequest& r) { r.destination.format = 2; },
         kGoodSrc, kGoodDst, kUnsupportedFormat},
        {"source shorter than its picture", nullptr, kShortSrc, kGoodDst, kSourceTooSmall},
        {"source offset past the end", [](CopybitRequest& r) { r.source.offset = 0xFFFFFFFFu; },
         kGoodSrc, kGoodDst, kSourceTooSmall},
        {"destination shorter than its picture", nullptr, kGoodSrc, kShortDst,
         kDestinationTooSmall},
        {"destination offset past the end",
         [](CopybitRequest& r) { r.destination.offset = 0xFFFFFFF0u; }, kGoodSrc, kGoodDst,
         kDestinationTooSmall},
        // A pipe nobody writes would hold the call for ever if the service read it.
        {"source is a pipe", nullptr, kPipeSrc, kGoodDst, kBadDescriptor},
        {"source open for writing only", nullptr, kWriteOnlySrc, kGoodDst, kBadDescriptor},
        {"source is a path descriptor", nullptr, kPathSrc, kGoodDst, kBadDescriptor},
        {"destination open for reading only", nullptr, kGoodSrc, kReadOnlyDst, kBadDescriptor},
        {"destination is a directory", nullptr, kGoodSrc, kDirDst, kBadDescriptor},
    };
    const std::vector<uint8_t> rgba(4 * 4 * 4, 0x55);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CopybitRequest r;
        r.source = {kFormatRgba8888, 4, 4, 0, 0};
        r.destination = {kFormatNv21, 4, 4, 0, 0};
        // Runs after the defaults are set, so an edit changes only the fields it names.
        if (c.edit) c.edit(r);
        const FdHandle good = memfdOf(rgba);
        int pipeFds[2] = {-1, -1};
        ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
        const FdHandle pipeRead(pipeFds[0]);
        // The write end stays open for the whole case. Were it closed, a read of the pipe would
        // return end of file at once and not block.
        const FdHandle pipeWrite(pipeFds[1]);
        FdHandle src;
        switch (c.src) {
            case kGoodSrc:
                // A duplicate, because `src` closes its descriptor separately from `good`.
                src = FdHandle(dup(good.fd()));
                break;
            case kShortSrc:
                src = memfdOf(std::vector<uint8_t>(rgba.size() - 1));
                break;
            // Leaves `src` as constructed, without a descriptor; the check before the call makes
            // an exception for this case.
            case kNoSrc:
                break;
            case kPipeSrc:
                src = FdHandle(dup(pipeRead.fd()));
                break;
            case kWriteOnlySrc:
                src = reopen(good, O_WRONLY);
                break;
            case kPathSrc:
                src = reopen(good, O_PATH);
                break;
        }
        const std::vector<uint8_t> before(pictureBytes({kFormatNv21, 4, 4, 0, 0}), 0x99);
        // Made in every case and kept apart from `dst`, so the contents can be read back even when
        // the service was handed a read-only descriptor or a directory.
        const FdHandle dstFile = memfdOf(
            c.dst == kShortDst ? std::vector<uint8_t>(before.begin(), before.end() - 1) : before);
        FdHandle dst;
        switch (c.dst) {
            case kGoodDst:
            case kShortDst:
                dst = FdHandle(dup(dstFile.fd()));
                break;
            case kReadOnlyDst:
                dst = reopen(dstFile, O_RDONLY);
                break;
            case kDirDst:
                dst = FdHandle(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
                break;
        }
        // Confirms that the unusual descriptors did open. A failed open would hand over no
        // descriptor and test something other than the case's name says.
        ASSERT_TRUE(c.src == kNoSrc || src.ok());
        ASSERT_TRUE(dst.ok());
        EXPECT_EQ(copybit(mImpl, r, src, dst), c.expected) << resultName(c.expected);
        const std::vector<uint8_t> after = dstFile.contents();
        // A refused request must not resize the file either: the short destination stays at 23
        // bytes and is not grown to the 24 that the picture needs.
        EXPECT_EQ(after.size(), c.dst == kShortDst ? before.size() - 1 : before.size());
        // Finding every byte still 0x99 shows that the request was refused before the first pixel
        // was written, not halfway through.
        EXPECT_TRUE(std::all_of(after.begin(), after.end(), [](uint8_t b) { return b == 0x99; }));
    }
}

}  // namespace
