// Transaction codes of the base-interface operations, in the range reserved for them far
// above any interface's own method codes.
#pragma once

#include <hwbinder/IBinder.h>

#include <cstdint>

namespace android {
namespace hidl {
namespace base {
namespace V1_0 {

enum BaseTransaction : uint32_t {
    kInterfaceChainTransaction = ::android::hardware::IBinder::FIRST_BASE_TRANSACTION,
    kDebugTransaction,
    kInterfaceDescriptorTransaction,
    kGetHashChainTransaction,
    kSetHALInstrumentationTransaction,
    kPingTransaction,
    kGetDebugInfoTransaction,
    kNotifySyspropsChangedTransaction,  // one-way
    kLastBaseTransactionInUse = kNotifySyspropsChangedTransaction,
};

}  // namespace V1_0
}  // namespace base
}  // namespace hidl
}  // namespace android
