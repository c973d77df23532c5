// Pictures of odd width or height through copybit and jpegencode: their chroma planes have
// rounded-up sides, so every working buffer must hold the last column and row of samples.
// Each picture is four quadrants of one colour; a corner of the result must show the colour
// of the source corner it came from, so a plane too small or a chroma stride too short shows
// as a wrong colour in the last column or row (and as an invalid write under valgrind).
#include <array>
#include <string>

#include "Fixture.h"
#include "JpegDecode.h"

namespace {

using namespace camres_test;
using namespace camres_example;

// Top left, top right, bottom left, bottom right.
const uint8_t kQuadrants[4][3] = {{230, 30, 30}, {30, 200, 40}, {40, 60, 220}, {230, 220, 40}};
// The order matches the rows of kQuadrants, the numbers quadrantOf returns and the entries of
// cornersOf, so a Corner can index each of them. Reordering one means reordering all.
enum Corner { kTopLeft, kTopRight, kBottomLeft, kBottomRight };

// A 4:2:0 picture two samples across has one chroma sample a row, so it is one colour.
int quadrantOf(int32_t format, int x, int y, int width, int height) {
    if (format != kFormatRgba8888 && (width < 4 || height < 4)) return 0;
    // Halves round up, so a width of 63 puts columns 0 to 31 on the left and 32 to 62 on the
    // right. With a width of 1 the only column counts as left.
    const int half = (width + 1) / 2;
    const int halfDown = (height + 1) / 2;
    return (y < halfDown ? 0 : 2) + (x < half ? 0 : 1);
}

// Adding 0.5 before the cast rounds to nearest: 99.6 becomes 100.1 and is cut to 100. Values
// outside the byte range are clamped first, because converting them directly would be undefined.
uint8_t clampByte(double v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v + 0.5)); }

// The four-colour picture, packed, in `format` (4:2:0 formats need even sides).
std::vector<uint8_t> quadrantPicture(int32_t format, int width, int height) {
    const size_t w = static_cast<size_t>(width);
    const size_t h = static_cast<size_t>(height);
    if (format == kFormatRgba8888) {
        std::vector<uint8_t> px(w * h * 4);
        for (size_t y = 0; y < h; ++y) {
            for (size_t x = 0; x < w; ++x) {
                const uint8_t* c = kQuadrants[quadrantOf(format, static_cast<int>(x),
                                                         static_cast<int>(y), width, height)];
                uint8_t* p = &px[(y * w + x) * 4];
                p[0] = c[0];
                p[1] = c[1];
                p[2] = c[2];
                p[3] = 255;
            }
        }
        return px;
    }
    // One full luma plane is followed by two chroma planes of a quarter of its size: 64x64 takes
    // 4096 + 1024 + 1024 = 6144 bytes.
    std::vector<uint8_t> px(w * h * 3 / 2);
    const size_t cw = w / 2;
    for (size_t y = 0; y < h; ++y) {
        for (size_t x = 0; x < w; ++x) {
            const uint8_t* c = kQuadrants[quadrantOf(format, static_cast<int>(x),
                                                     static_cast<int>(y), width, height)];
            const Yuv v = bt601FromRgb(c[0], c[1], c[2]);
            px[y * w + x] = clampByte(v.y);
            // Chroma comes from the top left pixel of each 2x2 block, without averaging. A block
            // that straddles two quadrants, as at width 62 where the right half starts at column
            // 31, therefore keeps the left or upper colour unmixed.
            if (x % 2 != 0 || y % 2 != 0) continue;
            const size_t chroma = w * h;
            const size_t at = (y / 2) * cw + x / 2;
            // I420 stores the whole U plane and then the whole V plane; at 64x64 they start at
            // bytes 4096 and 5120.
            if (format == kFormatI420) {
                px[chroma + at] = clampByte(v.u);
                px[chroma + cw * (h / 2) + at] = clampByte(v.v);
            } else {
                // NV21 has one interleaved plane with V before U, so each sample pair starts at
                // twice its index.
                px[chroma + 2 * at] = clampByte(v.v);
                px[chroma + 2 * at + 1] = clampByte(v.u);
            }
        }
    }
    return px;
}

// The colour of pixel (x, y) of a packed picture.
Rgb colourAt(const std::vector<uint8_t>& px, int32_t format, int width, int height, int x, int y) {
    const size_t w = static_cast<size_t>(width);
    const size_t h = static_cast<size_t>(height);
    const size_t ux = static_cast<size_t>(x);
    const size_t uy = static_cast<size_t>(y);
    // RGBA pixels are read as they are, and alpha is not compared.
    if (format == kFormatRgba8888) {
        const uint8_t* p = &px[(uy * w + ux) * 4];
        return {double(p[0]), double(p[1]), double(p[2])};
    }
    const size_t chroma = w * h;
    const size_t cw = w / 2;
    // The four pixels of a 2x2 block share one sample. For the last pixel of a 64x64 picture this
    // is 31 * 32 + 31 = 1023, the very last sample, which is the one a plane too small would lose.
    const size_t at = (uy / 2) * cw + ux / 2;
    const double luma = px[uy * w + ux];
    if (format == kFormatI420) {
        return bt601ToRgb(luma, px[chroma + at], px[chroma + cw * (h / 2) + at]);
    }
    // U is the second byte of the NV21 pair but the second argument of bt601ToRgb comes before V,
    // so the offsets look reversed.
    return bt601ToRgb(luma, px[chroma + 2 * at + 1], px[chroma + 2 * at]);
}

// When a side is 1, corners coincide; a 1x1 picture gives the same pixel four times.
std::array<std::pair<int, int>, 4> cornersOf(int width, int height) {
    return {{{0, 0}, {width - 1, 0}, {0, height - 1}, {width - 1, height - 1}}};
}

// The source corner that lands on each destination corner after turning clockwise.
std::array<Corner, 4> sourceCorners(uint16_t rotation) {
    // The array is indexed by destination corner. For 90, entry 0 is kBottomLeft: the source's
    // bottom left corner ends up at the top left.
    switch (rotation) {
        case 90:
            return {kBottomLeft, kTopLeft, kBottomRight, kTopRight};
        case 180:
            return {kBottomRight, kBottomLeft, kTopRight, kTopLeft};
        case 270:
            return {kTopRight, kBottomRight, kTopLeft, kBottomLeft};
        default:
            return {kTopLeft, kTopRight, kBottomLeft, kBottomRight};
    }
}

// The expected colour is looked up through quadrantOf at the source corner rather than taken from
// the corner's own number, so small pictures work too. For a 3x1 RGBA source turned by 90 into
// 2x4, both top corners expect quadrant 0 and both bottom corners quadrant 1, because the source's
// single row counts as top.
void expectCornersMatch(const std::vector<uint8_t>& out, const Picture& dst, const Picture& src,
                        uint16_t rotation, double tolerance) {
    const auto from = sourceCorners(rotation);
    const auto srcCorners = cornersOf(src.width, src.height);
    const auto dstCorners = cornersOf(dst.width, dst.height);
    for (size_t i = 0; i < 4; ++i) {
        const auto [sx, sy] = srcCorners[from[i]];
        const uint8_t* want = kQuadrants[quadrantOf(src.format, sx, sy, src.width, src.height)];
        const auto [dx, dy] = dstCorners[i];
        const Rgb got = colourAt(out, dst.format, dst.width, dst.height, dx, dy);
        EXPECT_NEAR(got.r, want[0], tolerance) << "R at " << dx << "," << dy;
        EXPECT_NEAR(got.g, want[1], tolerance) << "G at " << dx << "," << dy;
        EXPECT_NEAR(got.b, want[2], tolerance) << "B at " << dx << "," << dy;
    }
}

// The 4:2:0 pictures keep even sides and the odd sides are on the RGBA ones, so most cases also
// scale by a pixel or so. Turned cases list the destination's size as it is after the turn, as
// with 63x61 becoming 61x63.
TEST(OddSizeTest, CopybitOfOddSidesKeepsEveryCornersColour) {
    const struct {
        Picture source;
        Picture destination;
        uint16_t rotation;
    } cases[] = {
        {{kFormatRgba8888, 63, 63, 0, 0}, {kFormatNv21, 62, 62, 0, 0}, 0},
        {{kFormatRgba8888, 63, 63, 0, 0}, {kFormatNv21, 64, 62, 0, 0}, 180},
        {{kFormatNv21, 64, 64, 0, 0}, {kFormatRgba8888, 63, 63, 0, 0}, 0},
        {{kFormatRgba8888, 63, 63, 0, 0}, {kFormatI420, 64, 64, 0, 0}, 90},
        {{kFormatNv21, 62, 64, 0, 0}, {kFormatRgba8888, 61, 63, 0, 0}, 270},
        {{kFormatI420, 64, 64, 0, 0}, {kFormatRgba8888, 63, 63, 0, 0}, 180},
        {{kFormatRgba8888, 63, 61, 0, 0}, {kFormatRgba8888, 61, 63, 0, 0}, 90},
        {{kFormatRgba8888, 1, 1, 0, 0}, {kFormatNv21, 2, 2, 0, 0}, 0},
        {{kFormatRgba8888, 3, 1, 0, 0}, {kFormatI420, 2, 4, 0, 0}, 90},
        {{kFormatNv21, 4, 4, 0, 0}, {kFormatRgba8888, 3, 3, 0, 0}, 90},
        {{kFormatI420, 2, 2, 0, 0}, {kFormatRgba8888, 1, 1, 0, 0}, 0},
    };
    const ::android::sp<ExampleCameraResource> impl = new ExampleCameraResource();
    for (const auto& c : cases) {
        SCOPED_TRACE(
            std::string(formatName(c.source.format)) + " " + std::to_string(c.source.width) + "x" +
            std::to_string(c.source.height) + " to " + formatName(c.destination.format) + " " +
            std::to_string(c.destination.width) + "x" + std::to_string(c.destination.height) +
            " turned " + std::to_string(c.rotation));
        CopybitRequest r;
        r.source = c.source;
        r.destination = c.destination;
        r.rotation = c.rotation;
        const FdHandle src =
            memfdOf(quadrantPicture(c.source.format, c.source.width, c.source.height));
        // The destination starts as zeros. An RGBA corner left unwritten would read as black,
        // which is more than 24 away from each quadrant colour in at least one channel.
        const FdHandle dst = memfdOf(std::vector<uint8_t>(pictureBytes(c.destination)));
        ASSERT_EQ(copybit(impl, r, src, dst), kOk);
        // Any two quadrant colours differ by at least 180 in some channel, so a tolerance of 24
        // absorbs rounding and scaling without accepting a neighbour's colour.
        expectCornersMatch(dst.contents(), c.destination, c.source, c.rotation, 24);
    }
}

TEST(OddSizeTest, JpegencodeOfOddSidesDecodesToTheSource) {
    const ::android::sp<ExampleCameraResource> impl = new ExampleCameraResource();
    // One client opened for 64x64 serves all the sizes below, since none has a side above 63.
    ASSERT_EQ(static_cast<int32_t>(impl->jpegOpenClient(64, 64)), kOk);
    const std::pair<uint16_t, uint16_t> sizes[] = {{63, 63}, {1, 1}, {63, 1}, {1, 63}, {17, 33}};
    for (const auto& [w, h] : sizes) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        JpegRequest r;
        r.input = {kFormatRgba8888, w, h, 0, 0};
        r.inputSize = static_cast<uint32_t>(pictureBytes(r.input));
        // 65536 bytes is well above the largest raw picture here, 63 * 63 * 4 = 15876 bytes.
        r.outputCapacity = 1 << 16;
        r.quality = 95;
        const FdHandle in = memfdOf(quadrantPicture(kFormatRgba8888, w, h));
        const FdHandle out = memfdOf({});
        const EncodeResult e = jpegencode(impl, r, in, out);
        ASSERT_EQ(e.result, kOk) << resultName(e.result);
        const Decoded d = decodeJpeg(out.contents());
        ASSERT_TRUE(d.ok);
        ASSERT_EQ(d.width, w);
        ASSERT_EQ(d.height, h);
        // The decoded RGB is widened to RGBA so that expectCornersMatch can read it. Filling with
        // 255 first sets each alpha byte, which the loop then leaves alone.
        std::vector<uint8_t> rgba(d.rgb.size() / 3 * 4, 255);
        for (size_t i = 0; i < d.rgb.size() / 3; ++i) {
            for (size_t k = 0; k < 3; ++k) rgba[i * 4 + k] = d.rgb[i * 3 + k];
        }
        // The input serves as both source and destination because nothing is turned or resized.
        // The tolerance is wider than for copybit, as JPEG loss comes on top, yet still far below
        // the 180 that separates the colours.
        expectCornersMatch(rgba, r.input, r.input, 0, 40);
    }
    EXPECT_EQ(static_cast<int32_t>(impl->jpegCloseClient()), kOk);
}

}  // namespace
