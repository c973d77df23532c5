// Records' plain bytes given raw on the command line, for an implementation whose meaning of
// them hwcall does not know: --plain-hex=<hex> or --plain-file=<path>.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace hwcall {

// The plain regions of each record, in offset order: HwCopybitParam's data and data2,
// HwJpegEncoderConfig's data.
constexpr size_t kCopybitPlainBytes = 24 + 16;
constexpr size_t kJpegPlainBytes = 24;

// Looks for --plain-hex=/--plain-file= among `options`. Nothing found: true with *bytes
// empty. Found: true with exactly `expected` bytes, when it is the only option; else false
// after a message.
bool takePlainBytes(const std::vector<std::string>& options, size_t expected,
                    std::optional<std::vector<uint8_t>>* bytes);

// An existing regular file opened read-write, for an implementation that may write either
// handle; -1 after a message.
int openReadWrite(const std::string& path);

}  // namespace hwcall
