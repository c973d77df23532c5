// A service process that dies under a call: the call fails, death recipients are told
// once each, and a restarted service is found again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include <hwhost/Settings.h>

#include "E2eFixture.h"
#include "ExampleCameraResource.h"
#include "TestServiceProtocol.h"

namespace {

using ::android::wp;
using ::android::hardware::hidl_death_recipient;
using ::android::hardware::Return;
using ::android::hidl::base::V1_0::IBase;
using camres_example::FdHandle;
using ::vendor::velto::hardware::camera::camResource::V1_0::HwCopybitParam;

using ::android::sp;
using camres_test::E2eTest;
using ::vendor::velto::hardware::camera::camResource::V1_0::IHwCameraResourceService;

class CountingRecipient : public hidl_death_recipient {
  public:
    void serviceDied(uint64_t cookie, const wp<IBase>& /* who */) override {
        std::lock_guard<std::mutex> lock(mMutex);
        ++mCount;
        mCookie = cookie;
        mChanged.notify_all();
    }
    // Waits for the first notice; a bounded wait, so a missing notice fails instead of hanging.
    bool waitTold() {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, std::chrono::seconds(60), [this] { return mCount > 0; });
    }
    int count() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mCount;
    }
    uint64_t cookie() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mCookie;
    }

  private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    int mCount = 0;
    uint64_t mCookie = 0;
};

struct Pipe {
    Pipe() : Pipe(make()) {}
    FdHandle read;
    FdHandle write;

  private:
    explicit Pipe(std::pair<int, int> fds) : read(fds.first), write(fds.second) {}
    static std::pair<int, int> make() {
        int fds[2] = {-1, -1};
        if (pipe2(fds, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe2 failed";
        return {fds[0], fds[1]};
    }
};

TEST_F(E2eTest, KilledServiceFailsTheBlockedCallWithDeadObjectAndTellsEachRecipientOnce) {
    ASSERT_NO_FATAL_FAILURE(startService(2));
    const sp<CountingRecipient> first = new CountingRecipient();
    const sp<CountingRecipient> second = new CountingRecipient();
    const Return<bool> linkedFirst = mClient->linkToDeath(first, 11);
    const Return<bool> linkedSecond = mClient->linkToDeath(second, 22);
    ASSERT_TRUE(linkedFirst.isOk() && static_cast<bool>(linkedFirst));
    ASSERT_TRUE(linkedSecond.isOk() && static_cast<bool>(linkedSecond));

    // The service announces the call on `announce` and then waits on `never`, which
    // nobody writes.
    Pipe never;
    Pipe announce;
    HwCopybitParam param{};
    param.data[0] = camres_test::kBlockMarker;
    param.handle1 = never.read.handle();
    param.handle2 = announce.write.handle();
    bool dead = false;
    std::string outcome;
    std::thread caller([&] {
        const Return<int32_t> ret = mClient->copybit(param);
        dead = ret.isDeadObject();
        outcome = ret.description();
    });
    char byte = 0;
    // Bounded: this process holds the write end too, so a call that failed before reaching
    // the service would leave an unbounded read waiting for ever.
    pollfd announcement{announce.read.fd(), POLLIN, 0};
    const bool announced =
        poll(&announcement, 1, 60 * 1000) == 1 && ::read(announce.read.fd(), &byte, 1) == 1;
    mService->kill9();
    caller.join();
    ASSERT_TRUE(announced) << "the call never reached the service";
    EXPECT_TRUE(dead) << outcome;

    ASSERT_TRUE(first->waitTold());
    ASSERT_TRUE(second->waitTold());
    // A later call fails the same way, and tells nobody again.
    const Return<void> later = mClient->ping();
    EXPECT_TRUE(later.isDeadObject()) << later.description();
    EXPECT_EQ(first->count(), 1);
    EXPECT_EQ(second->count(), 1);
    EXPECT_EQ(first->cookie(), 11u);
    EXPECT_EQ(second->cookie(), 22u);
}

// An implementation on the search path must not stand in for a killed service: the client
// expects another process and its death notice. Only a manifest's declaration brings in the copy.
TEST_F(E2eTest, KilledServiceIsAbsentDespiteThePassthroughPathUnlessDeclaredPassthrough) {
    hwhost::Settings s = hwhost::settings();
    s.passthroughPath = {CAMRES_IMPL_DIR};
    s.getServiceTimeoutMs = 200;  // getService's wait for a registration that will not come
    hwhost::setSettings(s);
    ASSERT_NO_FATAL_FAILURE(startService(2));
    const sp<CountingRecipient> recipient = new CountingRecipient();
    const Return<bool> linked = mClient->linkToDeath(recipient, 7);
    ASSERT_TRUE(linked.isOk() && static_cast<bool>(linked));
    mService->kill9();
    ASSERT_TRUE(recipient->waitTold());
    EXPECT_EQ(IHwCameraResourceService::tryGetService(mInstance, false), nullptr);
    EXPECT_EQ(IHwCameraResourceService::getService(mInstance, false), nullptr);

    const std::string manifest = mRuntime.base() + "/manifest";
    std::ofstream(manifest) << IHwCameraResourceService::descriptor << "/" << mInstance << " passthrough\n";
    s.manifestPath = manifest;
    hwhost::setSettings(s);
    const sp<IHwCameraResourceService> local = IHwCameraResourceService::tryGetService(mInstance, false);
    ASSERT_NE(local, nullptr);
    EXPECT_FALSE(local->isRemote());
    const Return<int32_t> format = local->getCopybitDefaultOutFormat();
    ASSERT_TRUE(format.isOk()) << format.description();
    EXPECT_EQ(static_cast<int32_t>(format), camres_example::kFormatYcrcb420sp);
}

TEST_F(E2eTest, RestartedServiceIsFoundAgainUnderTheSameInstance) {
    ASSERT_NO_FATAL_FAILURE(startService());
    mService->kill9();
    const Return<void> stale = mClient->ping();
    EXPECT_TRUE(stale.isDeadObject()) << stale.description();

    // The dead process's entry is still on disk: the lookup must see past it.
    mService = std::make_unique<camres_test::ServiceProcess>(mRuntime.dir(), mInstance, 2);
    const sp<IHwCameraResourceService> again =
        IHwCameraResourceService::getService(mInstance, false);
    ASSERT_NE(again, nullptr);
    EXPECT_NE(again, mClient);
    const Return<int32_t> format = again->getCopybitDefaultOutFormat();
    ASSERT_TRUE(format.isOk()) << format.description();
    EXPECT_EQ(static_cast<int32_t>(format), camres_example::kFormatYcrcb420sp);
}

}  // namespace
