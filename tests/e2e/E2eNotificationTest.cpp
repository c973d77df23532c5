// Registration watches: instances already there, later ones in another process, and one
// registered by the watcher's own process.
#include <android/hidl/manager/1.0/IServiceNotification.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "E2eFixture.h"
#include "ExampleCameraResource.h"

namespace {

using ::android::hardware::hidl_string;
using ::android::hardware::Return;
using ::android::hardware::Void;
using ::android::hidl::manager::V1_0::IServiceNotification;

using ::android::sp;
using camres_test::E2eTest;
using ::vendor::velto::hardware::camera::camResource::V1_0::IHwCameraResourceService;

struct Seen {
    std::string fqName;
    std::string name;
    bool preexisting;
    bool found;  // whether a lookup from inside the notice found the instance
};

class Watcher : public IServiceNotification {
  public:
    Return<void> onRegistration(const hidl_string& fqName, const hidl_string& name,
                                bool preexisting) override {
        // Looking the service up from inside the notice is what watchers do; it must not
        // deadlock against the registration that caused the notice.
        const bool found = IHwCameraResourceService::tryGetService(name, false) != nullptr;
        std::lock_guard<std::mutex> lock(mMutex);
        mSeen.push_back({fqName, name, preexisting, found});
        mChanged.notify_all();
        return Void();
    }
    // The first notice, waited for with a bound so that a missing one fails the test.
    bool waitFirst(Seen* out) {
        std::unique_lock<std::mutex> lock(mMutex);
        if (!mChanged.wait_for(lock, std::chrono::seconds(60), [this] { return !mSeen.empty(); }))
            return false;
        *out = mSeen.front();
        return true;
    }

  private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<Seen> mSeen;
};

TEST_F(E2eTest, WatchReportsAnInstanceRegisteredBeforeItAsPreexisting) {
    ASSERT_NO_FATAL_FAILURE(startService());
    const sp<Watcher> watcher = new Watcher();
    ASSERT_TRUE(IHwCameraResourceService::registerForNotifications(mInstance, watcher));
    Seen seen;
    ASSERT_TRUE(watcher->waitFirst(&seen));
    EXPECT_EQ(seen.fqName, IHwCameraResourceService::descriptor);
    EXPECT_EQ(seen.name, mInstance);
    EXPECT_TRUE(seen.preexisting);
    EXPECT_TRUE(seen.found);
}

TEST_F(E2eTest, WatchReportsALaterRegistrationInAnotherProcess) {
    const sp<Watcher> watcher = new Watcher();
    ASSERT_TRUE(IHwCameraResourceService::registerForNotifications(mInstance, watcher));
    ASSERT_NO_FATAL_FAILURE(startService());
    Seen seen;
    ASSERT_TRUE(watcher->waitFirst(&seen));
    EXPECT_EQ(seen.fqName, IHwCameraResourceService::descriptor);
    EXPECT_EQ(seen.name, mInstance);
    EXPECT_FALSE(seen.preexisting);
    EXPECT_TRUE(seen.found);
}

TEST_F(E2eTest, WatchReportsARegistrationByItsOwnProcessWithoutDeadlock) {
    const sp<Watcher> watcher = new Watcher();
    ASSERT_TRUE(IHwCameraResourceService::registerForNotifications(mInstance, watcher));
    const sp<IHwCameraResourceService> impl = new camres_example::ExampleCameraResource();
    ASSERT_EQ(impl->registerAsService(mInstance), ::android::OK);
    Seen seen;
    ASSERT_TRUE(watcher->waitFirst(&seen));
    EXPECT_EQ(seen.name, mInstance);
    EXPECT_FALSE(seen.preexisting);
    EXPECT_TRUE(seen.found);
}

}  // namespace
