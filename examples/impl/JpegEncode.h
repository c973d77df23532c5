// jpegencode's work: one picture from a descriptor into a JPEG stream in another.
#pragma once

#include <cstdint>

#include "ExampleRecordLayout.h"

namespace camres_example {

// One libjpeg-turbo compressor. Not thread-safe: the owner serialises its use.
class JpegCompressor {
  public:
    JpegCompressor();
    ~JpegCompressor();
    JpegCompressor(const JpegCompressor&) = delete;
    JpegCompressor& operator=(const JpegCompressor&) = delete;

    bool ok() const { return mHandle != nullptr; }

    // Encodes the input picture of `request` (at offset 0 of `inFd`) as a 4:2:0 JPEG and
    // writes it at offset 0 of `outFd`; *written gets its size, or 0 on failure. Nothing is
    // written unless the whole stream fits in the request's output capacity.
    Result encode(const JpegRequest& request, int inFd, int outFd, uint64_t* written);

  private:
    void* mHandle;
};

}  // namespace camres_example
