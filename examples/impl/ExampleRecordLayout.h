// The meaning the reference service gives the plain bytes of the two records, its pixel
// formats and its result codes. The interface library moves those bytes untouched; a client
// of this service fills them with the helpers below.
#pragma once

#include <vendor/velto/hardware/camera/camResource/1.0/types.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace camres_example {

using ::vendor::velto::hardware::camera::camResource::V1_0::HwCopybitParam;
using ::vendor::velto::hardware::camera::camResource::V1_0::HwJpegEncoderConfig;

// Pixel formats, numbered as graphics buffers number them. All are 8 bits a sample.
//   RGBA_8888: 4 bytes a pixel, R G B A in memory order; `stride` is bytes a row.
//   NV21 (YCrCb 4:2:0 semi-planar): a Y plane of `stride` x height bytes, then rows of
//     interleaved V U pairs, height/2 rows of `stride` bytes.
//   I420 (YCbCr 4:2:0 planar): a Y plane of `stride` x height bytes, then a U plane and a V
//     plane of stride/2 x height/2 bytes each.
// The 4:2:0 formats need an even width, height and stride. Their samples are BT.601 studio
// range (Y 16..235, chroma 16..240), as copybit reads and writes them; jpegencode expands
// them to the full range that JPEG files use.
constexpr int32_t kFormatRgba8888 = 1;
constexpr int32_t kFormatYcrcb420sp = 17;   // NV21
constexpr int32_t kFormatYcbcr420888 = 35;  // laid out as I420 by this service
constexpr int32_t kFormatNv21 = kFormatYcrcb420sp;
constexpr int32_t kFormatI420 = kFormatYcbcr420888;

// Buffer usage of a copy's output: read and written often by the CPU.
constexpr int32_t kUsageCpuReadWriteOften = 0x33;

// Result codes: 0 or a negative errno value, so a client can print one with strerror.
enum Result : int32_t {
    kOk = 0,
    kBadArgument = -EINVAL,          // a handle missing, a reserved field set, a bad rotation
    kBadGeometry = -EDOM,            // zero or too large a side, a stride below the row, odd 4:2:0
    kUnsupportedFormat = -ENOTSUP,   // a pixel format this service does not handle
    kBadDescriptor = -EBADF,         // not a readable (or writable) memory file or regular file
    kSourceTooSmall = -ENODATA,      // the source holds fewer bytes than its geometry needs
    kDestinationTooSmall = -ENOSPC,  // the destination, or the JPEG capacity, is too small
    kIoError = -EIO,                 // a read or write of the caller's file failed
    kNoClient = -ENOENT,             // no encoder client is open for the calling process
                                     // (or its slot went to another caller after idling)
    kClientBusy = -EBUSY,            // the calling process already has an encoder client open
    kTooManyClients = -EUSERS,       // every slot is held by a live process, none idle long
    kOutOfMemory = -ENOMEM,          // the service could not allocate its working buffers
    kEncodeFailed = -EPROTO,         // the encoder refused the picture
};

// A short name for a result code, for tables and logs.
inline const char* resultName(int32_t code) {
    switch (code) {
        case kOk:
            return "ok";
        case kBadArgument:
            return "bad argument";
        case kBadGeometry:
            return "bad geometry";
        case kUnsupportedFormat:
            return "unsupported format";
        case kBadDescriptor:
            return "bad descriptor";
        case kSourceTooSmall:
            return "source too small";
        case kDestinationTooSmall:
            return "destination too small";
        case kIoError:
            return "i/o error";
        case kNoClient:
            return "no encoder client";
        case kClientBusy:
            return "encoder client already open";
        case kTooManyClients:
            return "too many encoder clients";
        case kOutOfMemory:
            return "out of memory";
        case kEncodeFailed:
            return "encode failed";
        default:
            return "unknown";
    }
}

inline const char* formatName(int32_t format) {
    switch (format) {
        case kFormatRgba8888:
            return "RGBA_8888";
        case kFormatNv21:
            return "NV21";
        case kFormatI420:
            return "I420";
        default:
            return "unsupported";
    }
}

// Bounds on what one call may make the service allocate and touch.
constexpr uint32_t kMaxSide = 8192;
constexpr uint64_t kMaxPixels = 4096ull * 4096ull;
constexpr uint32_t kMaxJpegClients = 8;

// One picture in a buffer. `stride` 0 means rows packed with no padding.
struct Picture {
    int32_t format = 0;
    uint16_t width = 0;
    uint16_t height = 0;
    uint32_t stride = 0;
    uint32_t offset = 0;  // where the picture starts in the buffer's file
};

// HwCopybitParam: `data` holds the source and the operation, `data2` the destination.
//   data  [0..3] source format   [4..5] width  [6..7] height  [8..11] stride
//         [12..15] source offset [16..17] rotation in degrees clockwise (0, 90, 180, 270)
//         [18..23] reserved, zero
//   data2 [0..3] destination format [4..5] width [6..7] height [8..11] stride [12..15] offset
// The destination's width and height are those after rotation; the source is scaled to them.
struct CopybitRequest {
    Picture source;
    Picture destination;
    uint16_t rotation = 0;
    uint8_t reserved[6] = {};
};

// HwJpegEncoderConfig: `data` describes the input picture (at offset 0 of handle1) and the
// output (at offset 0 of handle2).
//   data [0..3] format [4..5] width [6..7] height [8..11] stride
//        [12..15] input size: bytes of handle1 the service may read
//        [16..19] output capacity: bytes of handle2 the service may write
//        [20] quality 1..100  [21..23] reserved, zero
// jpegencode hands back (bytes written, result code); the bytes written are 0 on failure.
// Bytes of handle2 past the stream keep their values: a client reads the size it is given.
struct JpegRequest {
    Picture input;  // `offset` must be 0: the record has no room for one
    uint32_t inputSize = 0;
    uint32_t outputCapacity = 0;
    uint8_t quality = 0;
    uint8_t reserved[3] = {};
};

namespace detail {
template <typename T>
void put(uint8_t* at, T v) {
    std::memcpy(at, &v, sizeof v);
}
template <typename T>
T get(const uint8_t* at) {
    T v;
    std::memcpy(&v, at, sizeof v);
    return v;
}
inline void putPicture(uint8_t* at, const Picture& p, bool withOffset) {
    put(at, p.format);
    put(at + 4, p.width);
    put(at + 6, p.height);
    put(at + 8, p.stride);
    if (withOffset) put(at + 12, p.offset);
}
inline Picture getPicture(const uint8_t* at, bool withOffset) {
    Picture p;
    p.format = get<int32_t>(at);
    p.width = get<uint16_t>(at + 4);
    p.height = get<uint16_t>(at + 6);
    p.stride = get<uint32_t>(at + 8);
    p.offset = withOffset ? get<uint32_t>(at + 12) : 0;
    return p;
}
}  // namespace detail

// Writes the plain regions of `param`; its handles are left as they are.
inline void pack(const CopybitRequest& r, HwCopybitParam* param) {
    static_assert(sizeof(param->data) == 24 && sizeof(param->data2) == 16, "record layout");
    detail::putPicture(param->data, r.source, true);
    detail::put(param->data + 16, r.rotation);
    std::memcpy(param->data + 18, r.reserved, sizeof r.reserved);
    detail::putPicture(param->data2, r.destination, true);
}

inline CopybitRequest unpack(const HwCopybitParam& param) {
    CopybitRequest r;
    r.source = detail::getPicture(param.data, true);
    r.rotation = detail::get<uint16_t>(param.data + 16);
    std::memcpy(r.reserved, param.data + 18, sizeof r.reserved);
    r.destination = detail::getPicture(param.data2, true);
    return r;
}

inline void pack(const JpegRequest& r, HwJpegEncoderConfig* config) {
    static_assert(sizeof(config->data) == 24, "record layout");
    detail::putPicture(config->data, r.input, false);
    detail::put(config->data + 12, r.inputSize);
    detail::put(config->data + 16, r.outputCapacity);
    config->data[20] = r.quality;
    std::memcpy(config->data + 21, r.reserved, sizeof r.reserved);
}

inline JpegRequest unpack(const HwJpegEncoderConfig& config) {
    JpegRequest r;
    r.input = detail::getPicture(config.data, false);
    r.inputSize = detail::get<uint32_t>(config.data + 12);
    r.outputCapacity = detail::get<uint32_t>(config.data + 16);
    r.quality = config.data[20];
    std::memcpy(r.reserved, config.data + 21, sizeof r.reserved);
    return r;
}

// Where the planes of a picture lie, relative to its offset.
struct PictureLayout {
    Result status = kBadGeometry;
    uint32_t stride = 0;        // bytes a row of the first plane, a 0 stride resolved
    uint32_t chromaStride = 0;  // bytes a row of each chroma plane (4:2:0 formats)
    uint64_t lumaBytes = 0;     // bytes of the first plane
    uint64_t chromaBytes = 0;   // bytes of one chroma plane (NV21 has one, I420 two)
    uint64_t totalBytes = 0;
};

inline bool isSupportedFormat(int32_t format) {
    return format == kFormatRgba8888 || format == kFormatNv21 || format == kFormatI420;
}

// Checks the geometry against the format and the service's bounds. The sizes come from the
// caller, so every product and sum is checked even where the field widths make it safe today.
inline PictureLayout layoutOf(const Picture& p) {
    PictureLayout l;
    if (!isSupportedFormat(p.format)) {
        l.status = kUnsupportedFormat;
        return l;
    }
    const uint64_t w = p.width;
    const uint64_t h = p.height;
    uint64_t pixels = 0;
    if (w == 0 || h == 0 || w > kMaxSide || h > kMaxSide || __builtin_mul_overflow(w, h, &pixels) ||
        pixels > kMaxPixels)
        return l;
    const bool rgba = p.format == kFormatRgba8888;
    uint64_t minRow = 0;
    if (__builtin_mul_overflow(w, rgba ? 4u : 1u, &minRow)) return l;
    const uint64_t stride = p.stride != 0 ? p.stride : minRow;
    if (stride < minRow || stride > kMaxSide * 4ull) return l;
    if (!rgba && (w % 2 != 0 || h % 2 != 0 || stride % 2 != 0)) return l;
    uint64_t luma = 0;
    if (__builtin_mul_overflow(stride, h, &luma)) return l;
    uint64_t chromaStride = 0;
    uint64_t chroma = 0;
    uint64_t total = luma;
    if (!rgba) {
        chromaStride = p.format == kFormatNv21 ? stride : stride / 2;
        if (__builtin_mul_overflow(chromaStride, h / 2, &chroma)) return l;
        const uint64_t planes = p.format == kFormatNv21 ? 1 : 2;
        uint64_t allChroma = 0;
        if (__builtin_mul_overflow(chroma, planes, &allChroma) ||
            __builtin_add_overflow(luma, allChroma, &total))
            return l;
    }
    l.status = kOk;
    l.stride = static_cast<uint32_t>(stride);
    l.chromaStride = static_cast<uint32_t>(chromaStride);
    l.lumaBytes = luma;
    l.chromaBytes = chroma;
    l.totalBytes = total;
    return l;
}

// The bytes a picture of this geometry occupies from its offset; 0 when the geometry is bad
// or the format unknown.
inline uint64_t pictureBytes(const Picture& p) {
    const PictureLayout l = layoutOf(p);
    return l.status == kOk ? l.totalBytes : 0;
}

}  // namespace camres_example
