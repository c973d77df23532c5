// A generated RGBA test picture: the demo's sample and the tests' source image. Smooth
// gradients survive JPEG well, so a decoded pixel can be checked against its source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace camres_example {

// R rises left to right, G top to bottom, B is high in the right half of the lower half;
// alpha is opaque. Rows are packed (stride = width * 4).
inline std::vector<uint8_t> gradientRgba(int width, int height) {
    std::vector<uint8_t> px(static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            uint8_t* p =
                &px[(static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) *
                    4];
            p[0] = static_cast<uint8_t>(width > 1 ? x * 255 / (width - 1) : 0);
            p[1] = static_cast<uint8_t>(height > 1 ? y * 255 / (height - 1) : 0);
            p[2] = static_cast<uint8_t>((x >= width / 2 && y >= height / 2) ? 200 : 40);
            p[3] = 255;
        }
    }
    return px;
}

// The picture as a binary PPM (alpha dropped), for people to look at.
inline std::string toPpm(const std::vector<uint8_t>& rgba, int width, int height) {
    std::string out = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    out.reserve(out.size() + static_cast<size_t>(width) * static_cast<size_t>(height) * 3);
    for (size_t i = 0; i + 3 < rgba.size(); i += 4) {
        out.push_back(static_cast<char>(rgba[i]));
        out.push_back(static_cast<char>(rgba[i + 1]));
        out.push_back(static_cast<char>(rgba[i + 2]));
    }
    return out;
}

}  // namespace camres_example
