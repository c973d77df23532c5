// The encoder behind jpegencode, on libjpeg-turbo.
#include "JpegEncode.h"

#include <libyuv.h>
#include <turbojpeg.h>

#include <new>
#include <vector>

#include "FileAccess.h"

namespace camres_example {

JpegCompressor::JpegCompressor() : mHandle(tjInitCompress()) {}

JpegCompressor::~JpegCompressor() {
    if (mHandle != nullptr) tjDestroy(mHandle);
}

Result JpegCompressor::encode(const JpegRequest& r, int inFd, int outFd, uint64_t* written) {
    *written = 0;
    if (mHandle == nullptr) return kOutOfMemory;
    if (inFd < 0 || outFd < 0 || r.input.offset != 0) return kBadArgument;
    for (uint8_t b : r.reserved) {
        if (b != 0) return kBadArgument;
    }
    if (r.quality < 1 || r.quality > 100) return kBadArgument;
    const PictureLayout l = layoutOf(r.input);
    if (l.status != kOk) return l.status;
    if (r.inputSize < l.totalBytes) return kSourceTooSmall;

    uint64_t inSize = 0;
    uint64_t outSize = 0;
    if (Result rc = checkReadable(inFd, &inSize); rc != kOk) return rc;
    if (Result rc = checkWritable(outFd, &outSize); rc != kOk) return rc;
    if (inSize < l.totalBytes) return kSourceTooSmall;

    const int width = r.input.width;
    const int height = r.input.height;
    // The worst case for this geometry, so the encoder never needs to grow its buffer; the
    // caller's capacity is checked against the real size afterwards.
    const unsigned long bound = tjBufSize(width, height, TJSAMP_420);
    if (bound == static_cast<unsigned long>(-1)) return kBadGeometry;
    std::vector<uint8_t> pixels;
    std::vector<uint8_t> jpeg;
    std::vector<uint8_t> i420;
    try {
        pixels.resize(l.totalBytes);
        jpeg.resize(bound);
        if (r.input.format == kFormatNv21) {
            i420.resize(static_cast<size_t>(width) * static_cast<size_t>(height) * 3 / 2);
        }
    } catch (const std::bad_alloc&) {
        return kOutOfMemory;
    }
    if (Result rc = readExactly(inFd, pixels.data(), pixels.size(), 0); rc != kOk) return rc;

    unsigned char* out = jpeg.data();
    unsigned long size = bound;
    const int flags = TJFLAG_NOREALLOC;
    int rc = -1;
    if (r.input.format == kFormatRgba8888) {
        rc = tjCompress2(mHandle, pixels.data(), width, static_cast<int>(l.stride), height,
                         TJPF_RGBA, &out, &size, TJSAMP_420, r.quality, flags);
    } else {
        const unsigned char* planes[3] = {pixels.data(), pixels.data() + l.lumaBytes,
                                          pixels.data() + l.lumaBytes + l.chromaBytes};
        int strides[3] = {static_cast<int>(l.stride), static_cast<int>(l.chromaStride),
                          static_cast<int>(l.chromaStride)};
        if (r.input.format == kFormatNv21) {
            uint8_t* y = i420.data();
            uint8_t* u = y + static_cast<size_t>(width) * static_cast<size_t>(height);
            uint8_t* v = u + static_cast<size_t>(width / 2) * static_cast<size_t>(height / 2);
            if (libyuv::NV21ToI420(pixels.data(), static_cast<int>(l.stride),
                                   pixels.data() + l.lumaBytes, static_cast<int>(l.chromaStride), y,
                                   width, u, width / 2, v, width / 2, width, height) != 0)
                return kBadGeometry;
            planes[0] = y;
            planes[1] = u;
            planes[2] = v;
            strides[0] = width;
            strides[1] = strides[2] = width / 2;
        }
        rc = tjCompressFromYUVPlanes(mHandle, planes, width, strides, height, TJSAMP_420, &out,
                                     &size, r.quality, flags);
    }
    if (rc != 0 || out != jpeg.data()) return kEncodeFailed;
    if (size > r.outputCapacity) return kDestinationTooSmall;
    if (Result wrc = writeExactly(outFd, jpeg.data(), size, 0); wrc != kOk) return wrc;
    *written = size;
    return kOk;
}

}  // namespace camres_example
