// The blit behind copybit, on libyuv. Every picture goes through I420 unless both ends are
// RGBA, which scale and rotate as whole pixels.
#include "Blit.h"

#include <fcntl.h>
#include <libyuv.h>

#include <new>
#include <vector>

#include "FileAccess.h"

namespace camres_example {

namespace {

// Plane pointers into some buffer; for NV21 `u` is the interleaved V U plane and `v` unused,
// for RGBA only `y` is set.
struct Planes {
    // These pointers own nothing, so the buffer behind them must outlive the struct. Strides count
    // bytes, while width and height count pixels.
    uint8_t* y = nullptr;
    uint8_t* u = nullptr;
    uint8_t* v = nullptr;
    int strideY = 0;
    int strideU = 0;
    int strideV = 0;
    int width = 0;
    int height = 0;
};

// `base` must point at the first byte of the picture, not of the file: blit() reads from the
// picture's offset onwards, so the offset is not added again here.
Planes planesOf(uint8_t* base, const Picture& p, const PictureLayout& l) {
    Planes out;
    out.width = p.width;
    out.height = p.height;
    out.y = base;
    out.strideY = static_cast<int>(l.stride);
    // RGBA has a single plane, so u and v stay null.
    if (p.format == kFormatRgba8888) return out;
    out.u = base + l.lumaBytes;
    out.strideU = static_cast<int>(l.chromaStride);
    if (p.format == kFormatI420) {
        out.v = out.u + l.chromaBytes;
        out.strideV = out.strideU;
    }
    return out;
}

// An I420 picture of its own, packed. Odd sides round the chroma planes up: libyuv writes
// ((w+1)/2) x ((h+1)/2) samples of each, and a row shorter than that would overlap the next.
class I420Buffer {
  public:
    // Sizes the buffer and sets the plane pointers, returning false if memory runs out. For 5x3
    // the luma takes 15 bytes and each chroma plane 3 * 2 = 6, 27 in all.
    bool allocate(int width, int height) {
        const size_t w = static_cast<size_t>(width);
        const size_t h = static_cast<size_t>(height);
        const size_t chromaWidth = (w + 1) / 2;
        const size_t luma = w * h;
        const size_t chroma = chromaWidth * ((h + 1) / 2);
        try {
            mBytes.resize(luma + 2 * chroma);
        } catch (const std::bad_alloc&) {
            return false;
        }
        // Set only after the resize, since resizing may move the bytes. A further allocate() makes
        // Planes copied earlier point at memory that may be gone.
        mPlanes = Planes{mBytes.data(),
                         mBytes.data() + luma,
                         mBytes.data() + luma + chroma,
                         width,
                         static_cast<int>(chromaWidth),
                         static_cast<int>(chromaWidth),
                         width,
                         height};
        return true;
    }
    const Planes& planes() const { return mPlanes; }

  private:
    std::vector<uint8_t> mBytes;
    Planes mPlanes;
};

libyuv::RotationMode rotationMode(uint16_t degrees) {
    switch (degrees) {
        case 90:
            return libyuv::kRotate90;
        case 180:
            return libyuv::kRotate180;
        case 270:
            return libyuv::kRotate270;
        // Stands for 0 degrees; blit() has already refused anything but the four right angles.
        default:
            return libyuv::kRotate0;
    }
}

// The source in I420: the source itself when it already is, otherwise converted into `own`.
bool toI420(const Planes& s, int32_t format, I420Buffer* own, Planes* out) {
    // No copy is made here, so *out points into the caller's source; otherwise it points into
    // `own`, which must then live as long as *out is used.
    if (format == kFormatI420) {
        *out = s;
        return true;
    }
    if (!own->allocate(s.width, s.height)) return false;
    const Planes& d = own->planes();
    // libyuv names formats by their little-endian word, so its ABGR is R, G, B, A in memory order,
    // which is this RGBA.
    const int rc = format == kFormatNv21
                       ? libyuv::NV21ToI420(s.y, s.strideY, s.u, s.strideU, d.y, d.strideY, d.u,
                                            d.strideU, d.v, d.strideV, s.width, s.height)
                       : libyuv::ABGRToI420(s.y, s.strideY, d.y, d.strideY, d.u, d.strideU, d.v,
                                            d.strideV, s.width, s.height);
    *out = d;
    return rc == 0;
}

// The size is taken from `s`, so the picture must already have the destination's width and height;
// blitYuv() scales and rotates before it calls this.
bool fromI420(const Planes& s, int32_t format, const Planes& d) {
    switch (format) {
        case kFormatNv21:
            return libyuv::I420ToNV21(s.y, s.strideY, s.u, s.strideU, s.v, s.strideV, d.y,
                                      d.strideY, d.u, d.strideU, s.width, s.height) == 0;
        case kFormatRgba8888:
            return libyuv::I420ToABGR(s.y, s.strideY, s.u, s.strideU, s.v, s.strideV, d.y,
                                      d.strideY, s.width, s.height) == 0;
        default:
            return libyuv::I420Copy(s.y, s.strideY, s.u, s.strideU, s.v, s.strideV, d.y, d.strideY,
                                    d.u, d.strideU, d.v, d.strideV, s.width, s.height) == 0;
    }
}

// preWidth and preHeight are the destination's size before the turn. The ARGB functions treat each
// pixel as four alike bytes, so the channel order does not matter here.
Result blitRgba(const Planes& s, int preWidth, int preHeight, uint16_t rotation, const Planes& d) {
    std::vector<uint8_t> scaled;
    // The pair from and fromStride names the current input: the source itself, or the scaled copy
    // once there is one.
    const uint8_t* from = s.y;
    int fromStride = s.strideY;
    if (s.width != preWidth || s.height != preHeight) {
        try {
            scaled.resize(static_cast<size_t>(preWidth) * static_cast<size_t>(preHeight) * 4);
        } catch (const std::bad_alloc&) {
            return kOutOfMemory;
        }
        if (libyuv::ARGBScale(s.y, s.strideY, s.width, s.height, scaled.data(), preWidth * 4,
                              preWidth, preHeight, libyuv::kFilterBilinear) != 0)
            return kBadGeometry;
        from = scaled.data();
        fromStride = preWidth * 4;
    }
    // The width and height passed are those before the turn; libyuv writes the turned picture with
    // the sides swapped for 90 and 270.
    const int rc = rotation == 0
                       ? libyuv::ARGBCopy(from, fromStride, d.y, d.strideY, preWidth, preHeight)
                       : libyuv::ARGBRotate(from, fromStride, d.y, d.strideY, preWidth, preHeight,
                                            rotationMode(rotation));
    return rc == 0 ? kOk : kBadGeometry;
}

// Works in four steps: to I420, scale, rotate, to the destination format. `cur` follows the latest
// result, and scaling and rotation are skipped when they would change nothing.
Result blitYuv(const Planes& s, int32_t srcFormat, int preWidth, int preHeight, uint16_t rotation,
               const Planes& d, int32_t dstFormat) {
    // This buffer, like `scaled` and `rotated`, is declared at function level because `cur` may
    // point into it until the last conversion.
    I420Buffer converted;
    Planes cur;
    if (!toI420(s, srcFormat, &converted, &cur)) return kOutOfMemory;
    I420Buffer scaled;
    if (cur.width != preWidth || cur.height != preHeight) {
        if (!scaled.allocate(preWidth, preHeight)) return kOutOfMemory;
        const Planes& t = scaled.planes();
        if (libyuv::I420Scale(cur.y, cur.strideY, cur.u, cur.strideU, cur.v, cur.strideV, cur.width,
                              cur.height, t.y, t.strideY, t.u, t.strideU, t.v, t.strideV, t.width,
                              t.height, libyuv::kFilterBilinear) != 0)
            return kBadGeometry;
        cur = t;
    }
    I420Buffer rotated;
    if (rotation != 0) {
        // Takes the destination's final size, which for a quarter turn is the pre-turn size with
        // its sides swapped.
        if (!rotated.allocate(d.width, d.height)) return kOutOfMemory;
        const Planes& t = rotated.planes();
        if (libyuv::I420Rotate(cur.y, cur.strideY, cur.u, cur.strideU, cur.v, cur.strideV, t.y,
                               t.strideY, t.u, t.strideU, t.v, t.strideV, cur.width, cur.height,
                               rotationMode(rotation)) != 0)
            return kBadGeometry;
        cur = t;
    }
    return fromI420(cur, dstFormat, d) ? kOk : kBadGeometry;
}

// True if any reserved byte is set; blit() then refuses the whole request instead of ignoring the
// bytes.
bool reserved(const CopybitRequest& r) {
    for (uint8_t b : r.reserved) {
        if (b != 0) return true;
    }
    return false;
}

}  // namespace

// Checks everything first, then works on copies in memory and writes once at the end. An error
// before that write leaves the destination file unchanged, and the source is fully read before any
// byte is written.
Result blit(const CopybitRequest& r, int srcFd, int dstFd) {
    if (srcFd < 0 || dstFd < 0 || reserved(r)) return kBadArgument;
    if (r.rotation != 0 && r.rotation != 90 && r.rotation != 180 && r.rotation != 270)
        return kBadArgument;
    const PictureLayout sl = layoutOf(r.source);
    if (sl.status != kOk) return sl.status;
    const PictureLayout dl = layoutOf(r.destination);
    if (dl.status != kOk) return dl.status;

    uint64_t srcSize = 0;
    uint64_t dstSize = 0;
    // These calls also fetch the file sizes, which the two comparisons below need.
    if (Result rc = checkReadable(srcFd, &srcSize); rc != kOk) return rc;
    if (Result rc = checkWritable(dstFd, &dstSize); rc != kOk) return rc;
    // Offsets are 32-bit and totals bounded by kMaxPixels, so these sums cannot wrap.
    if (srcSize < r.source.offset + sl.totalBytes) return kSourceTooSmall;
    // The file must already reach the end of the picture, counted from its offset; it is not grown
    // here.
    if (dstSize < r.destination.offset + dl.totalBytes) return kDestinationTooSmall;

    // Each buffer holds just the picture, starting at its offset. resize() fills `dst` with zeros,
    // which is what padding gets if the destination cannot be read back.
    std::vector<uint8_t> src;
    std::vector<uint8_t> dst;
    try {
        src.resize(sl.totalBytes);
        dst.resize(dl.totalBytes);
    } catch (const std::bad_alloc&) {
        return kOutOfMemory;
    }
    if (Result rc = readExactly(srcFd, src.data(), src.size(), r.source.offset); rc != kOk)
        return rc;
    // Row padding and whatever else lies between the planes keep their bytes.
    if ((fcntl(dstFd, F_GETFL) & O_ACCMODE) == O_RDWR) {
        // readExactly() reports a short file as kSourceTooSmall. Here the short file is the
        // destination, so the code is changed to name the right one.
        if (Result rc = readExactly(dstFd, dst.data(), dst.size(), r.destination.offset); rc != kOk)
            return rc == kSourceTooSmall ? kDestinationTooSmall : rc;
    }

    // Scaling comes before rotation, so a quarter turn needs the destination's sides swapped: for
    // a 240x320 destination at 90 degrees the source is first scaled to 320x240.
    const bool quarterTurn = r.rotation == 90 || r.rotation == 270;
    const int preWidth = quarterTurn ? r.destination.height : r.destination.width;
    const int preHeight = quarterTurn ? r.destination.width : r.destination.height;
    const Planes s = planesOf(src.data(), r.source, sl);
    const Planes d = planesOf(dst.data(), r.destination, dl);
    const Result rc =
        r.source.format == kFormatRgba8888 && r.destination.format == kFormatRgba8888
            ? blitRgba(s, preWidth, preHeight, r.rotation, d)
            : blitYuv(s, r.source.format, preWidth, preHeight, r.rotation, d, r.destination.format);
    // `dst` may be partly filled at this point, so returning here keeps an unfinished picture out
    // of the file.
    if (rc != kOk) return rc;
    return writeExactly(dstFd, dst.data(), dst.size(), r.destination.offset);
}

}  // namespace camres_example
