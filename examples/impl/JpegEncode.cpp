// The encoder behind jpegencode, on libjpeg-turbo.
#include "JpegEncode.h"

#include <turbojpeg.h>

#include <new>
#include <vector>

#include "FileAccess.h"

namespace camres_example {

namespace {

// Turns one picture read from a descriptor into a 4:2:0 JPEG written to another. encode checks the
// request, the layout and both files before it allocates, copies the picture into its own memory,
// compresses it, and writes only a finished stream that fits the caller's capacity. RGBA pixels go
// straight to the compressor, while NV21 and I420 first pass through expandToFullRangeI420, which
// looks each sample up in RangeTables and packs the rows into planes sized by i420PlanesOf.
// Successive encode calls share the one compressor handle, so they must not overlap.
struct RangeTables {
    uint8_t luma[256];
    uint8_t chroma[256];
    RangeTables() {
        for (int i = 0; i < 256; ++i) {
            // Stretches 16..235 to 0..255; 109 is half of 219 rounded down, so the division rounds
            // to nearest. 16 gives 109 / 219 = 0 and 235 gives 55954 / 219 = 255. Codes outside
            // that range can leave the byte range, as 0 does with -18, hence the clamp below.
            const int y = ((i - 16) * 255 + 109) / 219;
            // Stretched about the neutral value 128. Division truncates towards zero, so the
            // rounding half takes the sign of the distance: 16 gives 128 - 128 = 0. 240 gives 128
            // + 128 = 256, which would wrap to 0 in a byte without the clamp.
            const int c = 128 + ((i - 128) * 255 + (i >= 128 ? 112 : -112)) / 224;
            luma[i] = static_cast<uint8_t>(y < 0 ? 0 : (y > 255 ? 255 : y));
            chroma[i] = static_cast<uint8_t>(c < 0 ? 0 : (c > 255 ? 255 : c));
        }
    }
};

// The planes of a packed I420 picture as the encoder reads them: chroma sides are rounded up.
struct I420Planes {
    size_t lumaBytes = 0;
    size_t chromaWidth = 0;
    size_t chromaHeight = 0;
    size_t chromaBytes() const { return chromaWidth * chromaHeight; }
    size_t totalBytes() const { return lumaBytes + 2 * chromaBytes(); }
};

// The chroma sides come from the library's own plane functions, so they match what
// tjCompressFromYUVPlanes reads. 640x480 gives 307200 luma bytes and two planes of 320x240, 460800
// bytes in total.
I420Planes i420PlanesOf(int width, int height) {
    I420Planes p;
    p.lumaBytes = static_cast<size_t>(width) * static_cast<size_t>(height);
    p.chromaWidth = static_cast<size_t>(tjPlaneWidth(1, width, TJSAMP_420));
    p.chromaHeight = static_cast<size_t>(tjPlaneHeight(1, height, TJSAMP_420));
    return p;
}

// Packed full-range I420 from a studio-range NV21 or I420 picture laid out as `l` says. The
// 4:2:0 inputs have even sides (layoutOf), so every chroma sample read lies in its row.
void expandToFullRangeI420(const uint8_t* src, int32_t format, const PictureLayout& l, int width,
                           int height, const I420Planes& planes, uint8_t* dst) {
    static const RangeTables t;
    const size_t w = static_cast<size_t>(width);
    const size_t h = static_cast<size_t>(height);
    const size_t cw = planes.chromaWidth;
    const size_t ch = planes.chromaHeight;
    for (size_t y = 0; y < h; ++y) {
        // Source rows are a stride apart but the output is packed, so row padding is dropped here.
        const uint8_t* row = src + y * l.stride;
        for (size_t x = 0; x < w; ++x) *dst++ = t.luma[row[x]];
    }
    // The luma loop has left dst just past its w * h bytes, where U starts; V follows U whatever
    // the input's order.
    uint8_t* u = dst;
    uint8_t* v = dst + cw * ch;
    const uint8_t* chroma = src + l.lumaBytes;
    for (size_t y = 0; y < ch; ++y) {
        if (format == kFormatNv21) {
            // NV21 interleaves the samples with V first; taking them the other way round would
            // swap the colours.
            const uint8_t* row = chroma + y * l.chromaStride;
            for (size_t x = 0; x < cw; ++x) {
                *v++ = t.chroma[row[2 * x]];
                *u++ = t.chroma[row[2 * x + 1]];
            }
        } else {
            const uint8_t* urow = chroma + y * l.chromaStride;
            const uint8_t* vrow = chroma + l.chromaBytes + y * l.chromaStride;
            for (size_t x = 0; x < cw; ++x) {
                *u++ = t.chroma[urow[x]];
                *v++ = t.chroma[vrow[x]];
            }
        }
    }
}

}  // namespace

// A failed tjInitCompress leaves the handle null, which encode reports as kOutOfMemory.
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
    // This is the size the request states; the file's real size is compared further down, still
    // before any buffer is allocated.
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
    // tjBufSize signals an error with -1, which as an unsigned value would otherwise be taken for
    // a huge buffer size.
    if (bound == static_cast<unsigned long>(-1)) return kBadGeometry;
    std::vector<uint8_t> pixels;
    std::vector<uint8_t> jpeg;
    std::vector<uint8_t> i420;
    try {
        pixels.resize(l.totalBytes);
        jpeg.resize(bound);
        if (r.input.format != kFormatRgba8888)
            i420.resize(i420PlanesOf(width, height).totalBytes());
    } catch (const std::bad_alloc&) {
        return kOutOfMemory;
    }
    // The file can shrink after the size check, so this read may still end in kSourceTooSmall.
    if (Result rc = readExactly(inFd, pixels.data(), pixels.size(), 0); rc != kOk) return rc;

    unsigned char* out = jpeg.data();
    // Goes in as the capacity of the buffer, which TJFLAG_NOREALLOC holds the encoder to, and
    // comes back as the length of the stream.
    unsigned long size = bound;
    const int flags = TJFLAG_NOREALLOC;
    int rc = -1;
    if (r.input.format == kFormatRgba8888) {
        rc = tjCompress2(mHandle, pixels.data(), width, static_cast<int>(l.stride), height,
                         TJPF_RGBA, &out, &size, TJSAMP_420, r.quality, flags);
    } else {
        // copybit's YUV is studio range; JPEG's YCbCr is full range.
        const I420Planes p = i420PlanesOf(width, height);
        expandToFullRangeI420(pixels.data(), r.input.format, l, width, height, p, i420.data());
        const unsigned char* planes[3] = {i420.data(), i420.data() + p.lumaBytes,
                                          i420.data() + p.lumaBytes + p.chromaBytes()};
        const int chromaStride = static_cast<int>(p.chromaWidth);
        const int strides[3] = {width, chromaStride, chromaStride};
        rc = tjCompressFromYUVPlanes(mHandle, planes, width, strides, height, TJSAMP_420, &out,
                                     &size, r.quality, flags);
    }
    // A changed `out` would mean the stream is not in `jpeg`, which is what gets written below.
    if (rc != 0 || out != jpeg.data()) return kEncodeFailed;
    if (size > r.outputCapacity) return kDestinationTooSmall;
    if (Result wrc = writeExactly(outFd, jpeg.data(), size, 0); wrc != kOk) return wrc;
    *written = size;
    return kOk;
}

}  // namespace camres_example
