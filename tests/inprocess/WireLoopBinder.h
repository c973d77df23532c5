// A binder that carries each transaction to a local stub through the real wire form: the
// request and the reply are flattened and rebuilt, and their descriptors duplicated, as a
// peer process would receive them.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <hwbinder/Binder.h>
#include <hwhost/ParcelWire.h>

#include <string>
#include <vector>

#include "TransactOnlyBinder.h"

namespace camres_test {

class WireLoopBinder : public TransactOnlyBinder {
  public:
    using Parcel = ::android::hardware::Parcel;
    using status_t = ::android::status_t;

    explicit WireLoopBinder(const ::android::sp<::android::hardware::BHwBinder>& target)
        : mTarget(target) {}

    status_t transact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags,
                      TransactCallback callback) override {
        Parcel request;
        if (status_t err = carry(data, &request); err != ::android::OK) return err;
        Parcel served;
        status_t carried = ::android::OK;
        const status_t status = mTarget->transact(
            code, request, &served, flags, [&](Parcel& sent) { carried = carry(sent, reply); });
        if (status != ::android::OK) return status;
        if (carried != ::android::OK) return carried;
        if (callback) {
            reply->setDataPosition(0);
            callback(*reply);
        }
        return ::android::OK;
    }


  private:
    // Flattens `from` and rebuilds it into `to` with duplicates of its descriptors.
    static status_t carry(const Parcel& from, Parcel* to) {
        std::vector<uint8_t> bytes;
        std::vector<int> fds;
        if (status_t err = ::hwhost::ParcelWire::flatten(from, &bytes, &fds); err != ::android::OK)
            return err;
        std::vector<::hwhost::UniqueFd> received;
        for (int fd : fds) received.emplace_back(fcntl(fd, F_DUPFD_CLOEXEC, 0));
        std::string why;
        const status_t err = ::hwhost::ParcelWire::tryRebuild(bytes.data(), bytes.size(),
                                                              std::move(received), to, &why);
        EXPECT_EQ(err, ::android::OK) << why;
        return err;
    }

    ::android::sp<::android::hardware::BHwBinder> mTarget;
};

}  // namespace camres_test
