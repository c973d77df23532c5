// Access to the files behind a caller's handles. Only pread and pwrite touch them: nothing is
// mapped, so a caller that shrinks a memory file during a call cannot fault the service.
#pragma once

#include <cutils/native_handle.h>
#include <hidl/HidlSupport.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "ExampleRecordLayout.h"

namespace camres_example {

// The first descriptor of a handle field, or -1 when the field carries none.
int firstFd(const ::android::hardware::hidl_handle& h);

// kOk when `fd` is a regular file (a memory file is one) open for reading, or for writing;
// its size then goes to *size. Pipes, sockets and devices are refused: a read from them could
// wait for ever on the caller.
Result checkReadable(int fd, uint64_t* size);
Result checkWritable(int fd, uint64_t* size);

// Reads exactly `len` bytes at `offset`: kOk, kSourceTooSmall when the file ends first (it may
// have been cut during the call), or kIoError.
Result readExactly(int fd, uint8_t* buf, size_t len, uint64_t offset);
// Writes all `len` bytes at `offset`: kOk or kIoError.
Result writeExactly(int fd, const uint8_t* buf, size_t len, uint64_t offset);

}  // namespace camres_example
