// The base of test and fuzz binders that only transact: no death links (INVALID_OPERATION),
// no attached objects. A subclass writes transact.
#pragma once

#include <hwbinder/IBinder.h>

namespace camres_test {

class TransactOnlyBinder : public ::android::hardware::IBinder {
public:
    ::android::status_t linkToDeath(const ::android::sp<DeathRecipient>&, void*, uint32_t) override {
        return ::android::INVALID_OPERATION;
    }
    ::android::status_t unlinkToDeath(const ::android::wp<DeathRecipient>&, void*, uint32_t,
                                      ::android::wp<DeathRecipient>*) override {
        return ::android::INVALID_OPERATION;
    }
    void attachObject(const void*, void*, void*, object_cleanup_func) override {}
    void* findObject(const void*) const override { return nullptr; }
    void detachObject(const void*) override {}
};

}  // namespace camres_test
