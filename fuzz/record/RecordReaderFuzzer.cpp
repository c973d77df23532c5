// Fuzzes the recording reader with whole files: every record it accepts is also rebuilt as
// the request and reply of a call, as dump and replay do.
#include <hwbinder/Parcel.h>
#include <hwhost/ParcelWire.h>
#include <hwhost/RecordReader.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Small, so a hostile length that passes the other checks still cannot allocate much.
constexpr uint64_t kFuzzMaxFdBytes = uint64_t{1} << 20;

// A copy whose records all carry a right checksum, so mutations reach the fields behind it.
std::vector<uint8_t> resealed(const uint8_t* data, size_t size) {
    std::vector<uint8_t> b(data, data + size);
    size_t at = hwhost::record::kFileHeaderBytes;
    while (at + hwhost::record::kRecordHeaderBytes <= b.size()) {
        uint64_t length = 0;
        memcpy(&length, b.data() + at + 8, sizeof(length));
        if (length < hwhost::record::kRecordHeaderBytes + 4 || length > b.size() - at) break;
        const uint32_t crc = hwhost::record::crc32(b.data() + at, length - 4);
        memcpy(b.data() + at + length - 4, &crc, 4);
        at += length;
    }
    return b;
}

void readAll(const uint8_t* data, size_t size) {
    using hwhost::record::RecordReader;
    RecordReader reader = RecordReader::overBytes(data, size, kFuzzMaxFdBytes);
    hwhost::record::FileInfo info;
    std::string error;
    if (reader.readHeader(&info, &error) == RecordReader::Result::kBad) return;
    for (int records = 0; records < 4096; ++records) {
        hwhost::record::CallEntry call;
        const RecordReader::Result r = reader.next(&call, &error);
        if (r != RecordReader::Result::kCall && r != RecordReader::Result::kStopped) break;
        if (r != RecordReader::Result::kCall) continue;
        for (size_t i = 0; i < call.fds.size(); ++i) (void)call.after(i).size();
        android::hardware::Parcel parcel;
        (void)hwhost::ParcelWire::tryRebuild(call.request.data(), call.request.size(), {}, &parcel);
        (void)hwhost::ParcelWire::tryRebuild(call.reply.data(), call.reply.size(), {}, &parcel);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    readAll(data, size);
    const std::vector<uint8_t> sealed = resealed(data, size);
    readAll(sealed.data(), sealed.size());
    return 0;
}
