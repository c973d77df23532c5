// An in-process transaction with a small handler allocates nothing, counted by the binary's
// replaced global allocation functions.
#include <gtest/gtest.h>
#include <hwbinder/Binder.h>


#include "CountingAllocator.h"

namespace {

using android::OK;
using android::sp;
using android::status_t;
using android::hardware::Parcel;

// Doubles the request's value into the reply, the way a stub answers a scalar method.
class Doubler : public android::hardware::BHwBinder {
  protected:
    status_t onTransact(uint32_t /*code*/, const Parcel& data, Parcel* reply, uint32_t /*flags*/,
                        TransactCallback callback) override {
        int32_t in = 0;
        if (status_t s = data.readInt32(&in); s != OK) return s;
        if (status_t s = reply->writeInt32(in * 2); s != OK) return s;
        callback(*reply);
        return OK;
    }
};

TEST(TransactAllocationTest, InProcessScalarCallAllocatesNothing) {
    // The count must see allocations at all, or the test below could not fail.
    {
        camres_test::ThisThreadAllocations probeCount;
        int* volatile probe = new int(1);
        delete probe;
        ASSERT_EQ(probeCount.count(), 1u);
    }

    sp<Doubler> binder = new Doubler();
    for (int round = 0; round < 3; ++round) {
        int32_t out = 0;
        status_t status;
        uint64_t allocations = 0;
        {
            camres_test::ThisThreadAllocations counted;
            Parcel request;
            Parcel reply;
            status = request.writeInt32(21);
            struct Result {
                int32_t* out;
            } result{&out};
            if (status == OK) {
                status = binder->transact(1, request, &reply, 0,
                                          [r = &result](Parcel& p) { (void)p.readInt32(r->out); });
            }
            allocations = counted.count();
        }
        EXPECT_EQ(status, OK);
        EXPECT_EQ(out, 42);
        EXPECT_EQ(allocations, 0u) << "round " << round;
    }
}

}  // namespace
