// An in-process transaction with a small handler allocates nothing: counted by replacing the
// global allocation functions for this binary.
#include <gtest/gtest.h>
#include <hwbinder/Binder.h>

#include <cstdlib>
#include <new>

namespace {
thread_local bool tCounting = false;
thread_local long tAllocations = 0;
}  // namespace

// malloc and free behind new and delete, for this binary only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    if (tCounting) ++tAllocations;
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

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
    tAllocations = 0;
    tCounting = true;
    int* volatile probe = new int(1);
    delete probe;
    tCounting = false;
    ASSERT_EQ(tAllocations, 1);

    sp<Doubler> binder = new Doubler();
    for (int round = 0; round < 3; ++round) {
        tAllocations = 0;
        tCounting = true;
        int32_t out = 0;
        status_t status;
        {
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
        }
        tCounting = false;
        EXPECT_EQ(status, OK);
        EXPECT_EQ(out, 42);
        EXPECT_EQ(tAllocations, 0) << "round " << round;
    }
}

}  // namespace
