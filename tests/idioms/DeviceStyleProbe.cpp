// Device code using the everyday idioms, each in the form device code writes it; it prints
// "<what> <answer>" lines for the test to check, and logs a few lines.
#define LOG_TAG "camres.devicestyle.probe"
// Exercises threads, containers, clocks, handles, descriptors, properties, logging and the service
// managers, and prints each outcome as a line of plain values, with 1 and 0 for yes and no. main
// runs the print functions one after another; they share no variables, only the properties and
// runtime of the process. The manager part comes last and is the only one to use the instance
// name. The tags stand before the includes because the log and trace macros read them.
#define ATRACE_TAG ATRACE_TAG_CAMERA

#include <android-base/logging.h>
#include <android-base/properties.h>
#include <android-base/stringprintf.h>
#include <android-base/unique_fd.h>
#include <android/hidl/manager/1.0/IServiceManager.h>
#include <cutils/native_handle.h>
#include <fcntl.h>
#include <hidl/HidlTransportSupport.h>
#include <hidl/ServiceManagement.h>
#include <hwbinder/ProcessState.h>
#include <log/log.h>
#include <pthread.h>
#include <unistd.h>
#include <utils/KeyedVector.h>
#include <utils/SystemClock.h>
#include <utils/Thread.h>
#include <utils/Vector.h>
#include <utils/threads.h>
#include <vendor/velto/hardware/camera/camResource/1.0/IHwCameraResourceService.h>

#include <cerrno>
#include <cstdio>
#include <string>

using ::android::KeyedVector;
using ::android::Mutex;
using ::android::sp;
using ::android::Thread;
using ::android::Vector;
using ::android::base::GetBoolProperty;
using ::android::base::GetIntProperty;
using ::android::base::GetProperty;
using ::android::base::SetProperty;
using ::android::base::StringPrintf;
using ::android::base::unique_fd;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::ProcessState;
using ::android::hidl::base::V1_0::IBase;
using ::android::hidl::manager::V1_0::IServiceManager;
using ::vendor::velto::hardware::camera::camResource::V1_0::IHwCameraResourceService;

namespace {

// Counts its rounds until it has done `mLimit`, under a lock as a device worker would.
class CountingThread : public Thread {
  public:
    explicit CountingThread(int limit) : mLimit(limit) {}
    // Takes the lock because the thread may be raising the count at the same moment.
    int rounds() {
        Mutex::Autolock hold(mLock);
        return mRounds;
    }
    std::string name() {
        Mutex::Autolock hold(mLock);
        return mName;
    }

  private:
    // Thread calls this again for as long as it returns true. With a limit of 5 the fifth call
    // raises mRounds to 5, 5 < 5 is false, and the thread ends after five rounds. The count goes
    // up before the test, so a limit of 0 still gives one round.
    bool threadLoop() override {
        Mutex::Autolock hold(mLock);
        if (mName.empty()) {
            // Asked from inside the loop because pthread_self must be the worker. Linux thread
            // names hold 15 characters and a NUL, so the 20 characters given to run cannot come
            // back whole.
            char name[16] = {};
            pthread_getname_np(pthread_self(), name, sizeof(name));
            mName = name;
        }
        return ++mRounds < mLimit;
    }
    const int mLimit;
    Mutex mLock;
    int mRounds = 0;
    std::string mName;
};

// Loops until asked to stop.
class SpinningThread : public Thread {
    // Returning true leaves the ending to requestExit; the sleep keeps the loop from using a full
    // core.
    bool threadLoop() override {
        usleep(1000);
        return true;
    }
};

void printThreads() {
    sp<CountingThread> counter = new CountingThread(5);
    const bool started = counter->run("probe.counter.thread") == android::OK;
    // Waits for the last round, so the count and name read below are final.
    counter->join();
    std::printf("thread-rounds %d %d\n", started ? 1 : 0, counter->rounds());
    std::printf("thread-name %s\n", counter->name().c_str());

    sp<SpinningThread> spinner = new SpinningThread();
    spinner->run("probe.spinner", android::PRIORITY_BACKGROUND);
    const bool wasRunning = spinner->isRunning();
    // requestExit only asks. The join after it waits for the current round to finish, so isRunning
    // is read once the thread has ended.
    spinner->requestExit();
    const android::status_t joined = spinner->join();
    std::printf("thread-exit %d %d %d\n", wasRunning ? 1 : 0, joined, spinner->isRunning() ? 1 : 0);
}

void printVectors() {
    // The items go 10, 20, 30, then 5, 10, 20, 30 after the insert at 0, then 5, 11, 20, 30, and
    // end as 5, 11, 20. The two add calls return the indexes 0 and 1.
    Vector<int> v;
    const ssize_t first = v.add(10);
    const ssize_t second = v.add(20);
    v.push_back(30);
    v.insertAt(5, 0);
    v.editItemAt(1) = 11;
    v.removeAt(3);
    std::printf("vector %zd %zd size %zu items %d %d %d\n", first, second, v.size(), v[0], v[1], v.itemAt(2));

    // Entries are kept in key order, not in the order added: alpha=100, beta=2, gamma=3. Taking
    // beta out then moves gamma from index 2 to 1.
    KeyedVector<std::string, int> kv;
    kv.add("gamma", 3);
    kv.add("alpha", 1);
    kv.add("beta", 2);
    kv.add("alpha", 100);  // replaces
    const ssize_t absent = kv.indexOfKey("delta");
    std::printf("keyed %zu %s=%d %s=%d %s=%d for-alpha %d absent %d\n", kv.size(), kv.keyAt(0).c_str(),
                kv.valueAt(0), kv.keyAt(1).c_str(), kv.valueAt(1), kv.keyAt(2).c_str(), kv.valueAt(2),
                kv.valueFor("alpha"), absent == android::NAME_NOT_FOUND ? 1 : 0);
    kv.removeItem("beta");
    std::printf("keyed-removed %zu %zd\n", kv.size(), kv.indexOfKey("gamma"));
}

void printClocksAndHandles() {
    // elapsedRealtime counts time spent in deep sleep and uptimeMillis does not. Reading uptime
    // first keeps elapsed >= up true even when there was no sleep.
    const int64_t up = android::uptimeMillis();
    const int64_t elapsed = android::elapsedRealtime();
    std::printf("clocks %d\n", (up > 0 && elapsed >= up) ? 1 : 0);

    // The handle lives in this stack storage, so it must not be deleted or used after the function
    // returns. Slots 0 and 1 are for descriptors and slot 2 is for the int.
    NATIVE_HANDLE_DECLARE_STORAGE(storage, 2, 1);
    native_handle_t* h = native_handle_init(storage, 2, 1);
    if (h == nullptr) {
        std::printf("native-handle null\n");
        return;
    }
    // Nothing closes this handle, so the 4 is only a number to print back. Slot 1 is left as
    // native_handle_init set it.
    h->data[0] = 4;
    h->data[2] = 99;
    std::printf("native-handle %d %d %d %d\n", h->numFds, h->numInts, h->data[1], h->data[2]);
}

void printBaseHelpers() {
    unique_fd fd(open("/dev/null", O_RDONLY | O_CLOEXEC));
    // Keeps the bare number, so it can be compared after the move and probed after the close.
    const int raw = fd.get();
    unique_fd moved(std::move(fd));
    std::printf("unique-fd %d %d %d\n", fd.ok() ? 1 : 0, moved.get() == raw ? 1 : 0, moved.ok() ? 1 : 0);
    moved.reset();
    // Has to come before anything else is opened, since a new descriptor could take the same
    // number. EBADF tells a closed number from other errors.
    std::printf("unique-fd-closed %d\n", (fcntl(raw, F_GETFD) < 0 && errno == EBADF) ? 1 : 0);

    // Pads the 7 to 300 digits; with "long-" in front the length is 305.
    const std::string longText = StringPrintf("%s-%0300d", "long", 7);
    std::printf("stringprintf %s %zu\n", StringPrintf("%s-%d-%.2f", "cam", 7, 1.5).c_str(), longText.size());

    std::printf("property-absent %s\n", GetProperty("camres.probe.absent", "fallback").c_str());
    std::printf("property-set %d\n", SetProperty("camres.probe.mode", "on") ? 1 : 0);
    std::printf("property-bool %d\n", GetBoolProperty("camres.probe.mode", false) ? 1 : 0);
    std::printf("property-get %s\n", GetProperty("camres.probe.mode", "").c_str());
    SetProperty("camres.probe.count", "42");
    // The first read gives 42. The second allows only 0 to 10, so 42 is turned down and the
    // default -1 comes back.
    std::printf("property-int %d %d\n", GetIntProperty<int32_t>("camres.probe.count", -1),
                GetIntProperty<int32_t>("camres.probe.count", -1, 0, 10));
    const bool refusedKeySet = SetProperty("bad/key", "x");
    // errno is read at once, before the printf below can change it.
    const bool saysWhy = errno == EINVAL;
    std::printf("property-refused %d %d\n", refusedKeySet ? 1 : 0, saysWhy ? 1 : 0);

    LOG(INFO) << "stream line " << 42;
    // PLOG adds the text for the current errno, so it is set directly before.
    errno = ENOENT;
    PLOG(WARNING) << "open /nonexistent";
    LOG(VERBOSE) << "verbose stream line";
    // raw is still the old number although its descriptor is closed, while moved holds -1 since
    // its reset.
    CHECK(raw >= 0) << "no descriptor";
    CHECK_EQ(moved.get(), -1);
    DCHECK(longText.size() > 300) << "debug builds only";
}

void printLogIdioms() {
    int verboseBlocks = 0;
    // The body runs only when verbose lines are enabled, so the count tells whether they are.
    IF_ALOGV() {
        ++verboseBlocks;
        ALOGV("verbose block");
    }
    std::printf("if-alogv %d\n", verboseBlocks);
    const int checked = 3;
    // The two take opposite conditions: the assert needs its condition true, LOG_FATAL_IF ends the
    // process when its condition is true.
    ALOG_ASSERT(checked == 3, "checked is %d", checked);
    LOG_FATAL_IF(checked != 3, "checked is %d", checked);
    std::printf("error-write-log %d\n", android_errorWriteLog(0x534e4554, "probe-subtag"));
}

void printManagers(const char* instance) {
    // The process has a single ProcessState, so the size must be chosen before anything else
    // creates it; self() then returns the same object.
    const sp<ProcessState> state = ProcessState::initWithMmapSize(1024 * 1024);
    std::printf("mmap-size %zu %d\n", state->getMmapSize(), state == ProcessState::self() ? 1 : 0);

    const sp<IServiceManager> passthrough = android::hardware::getPassthroughServiceManager();
    sp<IBase> base = passthrough->get(IHwCameraResourceService::descriptor, instance);
    // castFrom gives null when the object is not of this interface, and -1 is printed then.
    sp<IHwCameraResourceService> local = IHwCameraResourceService::castFrom(base);
    std::printf("passthrough-get %d\n", local != nullptr ? local->getCopybitDefaultOutFormat().withDefault(-1) : -1);

    const sp<IServiceManager> manager = IServiceManager::getService();
    if (manager == nullptr || local == nullptr) return;
    // The answer of isOk is dropped on purpose: asking is enough to mark the Return as checked,
    // and an unchecked failure would be fatal when destroyed.
    manager->registerPassthroughClient(IHwCameraResourceService::descriptor, instance).isOk();
    const std::string registered = std::string(instance) + "-registered";
    std::printf("registered %d\n", local->registerAsService(registered) == android::OK ? 1 : 0);
    manager
        ->debugDump([&](const hidl_vec<IServiceManager::InstanceDebugInfo>& infos) {
            // Other interfaces are skipped, so only instances of this one are printed.
            for (const IServiceManager::InstanceDebugInfo& info : infos) {
                if (info.interfaceName != IHwCameraResourceService::descriptor) continue;
                std::string clients;
                // Each pid brings its own leading space, so an instance without clients prints
                // nothing after "clients".
                for (int32_t pid : info.clientPids) clients += " " + std::to_string(pid);
                std::printf("debugdump %s pid %d clients%s\n", info.instanceName.c_str(), info.pid,
                            clients.c_str());
            }
        })
        .isOk();
}

}  // namespace

int main(int argc, char** argv) {
    const char* instance = argc > 1 ? argv[1] : "probe";
    printThreads();
    printVectors();
    printClocksAndHandles();
    printBaseHelpers();
    printLogIdioms();
    printManagers(instance);
    std::fflush(stdout);
    return 0;
}
