// The two halves of the wire: a parcel flattened into one message (bytes plus the
// descriptors to send with it), and a parcel rebuilt from a received message after
// every check that makes a peer's message safe to use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/uio.h>
#include <vector>

#include <hwbinder/Parcel.h>
#include <hwhost/UniqueFd.h>
#include <utils/Errors.h>

namespace hwhost {

// Data, buffer bytes and handle integers of one transaction.
constexpr size_t kMaxTransactionBytes = size_t{1} << 20;
// Descriptors that one message may carry (the kernel's SCM_RIGHTS limit).
constexpr size_t kMaxFdsPerMessage = 253;
// Objects (buffers and native handles) of one message.
constexpr size_t kMaxObjectsPerMessage = 4096;
// Wire size of the header and of one object-table entry.
constexpr size_t kWireHeaderBytes = 32;
constexpr size_t kWireObjectBytes = 24;
// The largest message flatten makes and tryRebuild accepts: a receiver may size its buffer so.
constexpr size_t kMaxMessageBytes =
    kWireHeaderBytes + kMaxTransactionBytes + 8 + kMaxObjectsPerMessage * kWireObjectBytes;

class ParcelWire {
public:
    // Appends the wire form of `parcel` to `*out` and the descriptors to send with it to
    // `*fds` (still owned by the parcel's handles). Embedded pointer fields are zeroed in the
    // copy, so no address leaves the process. Over a limit: BAD_VALUE, nothing appended.
    static android::status_t flatten(const android::hardware::Parcel& parcel, std::vector<uint8_t>* out,
                                     std::vector<int>* fds);

    // The same wire form as flatten, as pieces to send in order: the parcel's data and large
    // buffers are referenced where they are (they must outlive the send), the header, the
    // object table, handle integers and small buffers are written into `*scratch` (replaced),
    // and every pointer field and padding is a piece of zeros. Over a limit: BAD_VALUE.
    static android::status_t gather(const android::hardware::Parcel& parcel, std::vector<uint8_t>* scratch,
                                    std::vector<iovec>* pieces, std::vector<int>* fds);

    // Rebuilds `*out` (freed first) from a received message. Takes ownership of every
    // descriptor in `fds`: on success they belong to the parcel's native handles, on any
    // failure all are closed. Every embedded pointer field is written from the object table
    // (whatever value arrived there is overwritten, never used). A malformed message is BAD_VALUE, with
    // the check that failed and its values in `*whyRejected` when given; no memory: NO_MEMORY.
    static android::status_t tryRebuild(const uint8_t* bytes, size_t size, std::vector<UniqueFd>&& fds,
                                        android::hardware::Parcel* out, std::string* whyRejected = nullptr);

private:
    struct Layout;
    static android::status_t measure(const android::hardware::Parcel& parcel, Layout* layout);
};

}  // namespace hwhost
