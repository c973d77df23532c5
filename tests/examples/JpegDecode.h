// Decodes a JPEG with libjpeg-turbo and compares it with an RGBA source within JPEG tolerance.
#pragma once

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace camres_test {

// `rgb` holds three bytes a pixel with no padding between rows. Its contents count only when `ok`
// is true.
struct Decoded {
    bool ok = false;
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgb;
};

inline Decoded decodeJpeg(const std::vector<uint8_t>& jpeg) {
    Decoded d;
    tjhandle tj = tjInitDecompress();
    if (tj == nullptr) return d;
    int subsamp = 0;
    int colorspace = 0;
    // The header is read first because the pixel buffer can be sized only once width and height
    // are known. If this fails, `ok` stays false and `rgb` stays empty.
    if (tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), &d.width, &d.height, &subsamp,
                            &colorspace) == 0) {
        d.rgb.resize(static_cast<size_t>(d.width) * static_cast<size_t>(d.height) * 3);
        // A pitch of 0 tells TurboJPEG that the rows are tightly packed.
        d.ok = tjDecompress2(tj, jpeg.data(), jpeg.size(), d.rgb.data(), d.width, 0, d.height,
                             TJPF_RGB, 0) == 0;
    }
    tjDestroy(tj);
    return d;
}

// Samples a grid of points away from the source's sharp edges and checks each channel.
inline void expectLooksLike(const Decoded& d, const std::vector<uint8_t>& rgba, int width,
                            int height, int tolerance) {
    // These assertions guard the indexing below, but they return from this helper only, so the
    // calling test carries on.
    ASSERT_TRUE(d.ok);
    ASSERT_EQ(d.width, width);
    ASSERT_EQ(d.height, height);
    for (int gy = 1; gy <= 3; ++gy) {
        for (int gx = 1; gx <= 7; gx += 2) {
            // For 64x48 the columns are 9, 25, 41 and 57 and the rows 12, 21 and 36; the middle
            // row is moved up from 24.
            const int x = width * gx / 8 + 1;
            const int y = height * gy / 4 - (gy == 2 ? 3 : 0);
            const size_t i =
                static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x);
            // Alpha is skipped, since the source has four bytes a pixel and the decoded picture
            // three.
            for (int c = 0; c < 3; ++c) {
                EXPECT_NEAR(d.rgb[i * 3 + static_cast<size_t>(c)],
                            rgba[i * 4 + static_cast<size_t>(c)], tolerance)
                    << "channel " << c << " at " << x << "," << y;
            }
        }
    }
}

}  // namespace camres_test
