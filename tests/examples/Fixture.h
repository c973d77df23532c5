// Helpers for the reference service's tests: memory files, record packing and calls.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "ExampleCameraResource.h"
#include "MemfdHandle.h"

namespace camres_test {

using camres_example::CopybitRequest;
using camres_example::FdHandle;
using camres_example::JpegRequest;
using camres_example::Picture;
using ::vendor::velto::hardware::camera::camResource::V1_0::HwCopybitParam;
using ::vendor::velto::hardware::camera::camResource::V1_0::HwJpegEncoderConfig;

// The helper needs no size argument: the bytes given are the whole file, and an empty vector gives
// the empty file the encoding tests use as output.
inline FdHandle memfdOf(const std::vector<uint8_t>& bytes) {
    return FdHandle::memfd("camres-test", bytes);
}

// Runs the service object directly in this process. The request is packed into the record first
// and the two descriptors are attached after it, the source as handle1 and the destination as
// handle2; swapping them would make the call write over its source.
inline int32_t copybit(const ::android::sp<camres_example::ExampleCameraResource>& impl,
                       const CopybitRequest& r, const FdHandle& src, const FdHandle& dst) {
    HwCopybitParam param{};
    camres_example::pack(r, &param);
    param.handle1 = src.handle();
    param.handle2 = dst.handle();
    return impl->copybit(param);
}

// The starting values expose a callback that never ran: calls stays 0 and result stays nonzero.
struct EncodeResult {
    int calls = 0;
    uint64_t size = 0;
    int32_t result = 1;
};

// The callback fills `e` by reference, which works because it runs before the call returns. isOk()
// covers only the call itself; the encoder's own verdict is in `result`, so callers must check
// that too. A second callback would overwrite size and result, and only `calls` would tell.
inline EncodeResult jpegencode(const ::android::sp<camres_example::ExampleCameraResource>& impl,
                               const JpegRequest& r, const FdHandle& in, const FdHandle& out) {
    HwJpegEncoderConfig config{};
    camres_example::pack(r, &config);
    config.handle1 = in.handle();
    config.handle2 = out.handle();
    EncodeResult e;
    EXPECT_TRUE(impl->jpegencode(config,
                                 [&](uint64_t size, int32_t result) {
                                     ++e.calls;
                                     e.size = size;
                                     e.result = result;
                                 })
                    .isOk());
    return e;
}

// BT.601 studio-range conversion, from the standard's coefficients.
struct Yuv {
    double y, u, v;
};
// Inputs run from 0 to 255 and the result is not rounded. White gives y = 16 + 219 = 235 with u =
// v = 128; black gives 16, 128, 128.
inline Yuv bt601FromRgb(double r, double g, double b) {
    return {16 + (65.481 * r + 128.553 * g + 24.966 * b) / 255,
            128 + (-37.797 * r - 74.203 * g + 112.0 * b) / 255,
            128 + (112.0 * r - 93.786 * g - 18.214 * b) / 255};
}
struct Rgb {
    double r, g, b;
};
inline double clamp255(double v) { return v < 0 ? 0 : (v > 255 ? 255 : v); }
// The inverse of bt601FromRgb: y = 235 with neutral chroma gives c = 255 in each channel. Rounded
// or subsampled values can land outside the RGB range, hence the clamping.
inline Rgb bt601ToRgb(double y, double u, double v) {
    const double c = 255.0 / 219.0 * (y - 16);
    return {clamp255(c + 255.0 / 112.0 * 0.701 * (v - 128)),
            clamp255(c - 255.0 / 112.0 * 0.886 * 0.114 / 0.587 * (u - 128) -
                     255.0 / 112.0 * 0.701 * 0.299 / 0.587 * (v - 128)),
            clamp255(c + 255.0 / 112.0 * 0.886 * (u - 128))};
}

}  // namespace camres_test
