// A client written as on the device. It prints "<what> <answer>" lines on stdout for the test
// to check, and logs one line at each level.
#define LOG_TAG "camres.devicestyle.client"
// Calls a camera resource service by instance name and prints one answer per line. main needs the
// service manager, the service and a first successful call, and returns 1 without them; later
// failures are printed as values instead. countRun and handOver add answers that need no service,
// one kept in a property and one passed between threads. The log and trace tags are defined ahead
// of the includes because the macros in those headers pick them up.
#define ATRACE_TAG ATRACE_TAG_HAL

#include <android/hidl/manager/1.0/IServiceManager.h>
#include <cutils/properties.h>
#include <hidl/HidlTransportSupport.h>
#include <hidl/Status.h>
#include <utils/Condition.h>
#include <utils/Log.h>
#include <utils/Mutex.h>
#include <utils/String16.h>
#include <utils/String8.h>
#include <utils/Trace.h>
#include <vendor/velto/hardware/camera/camResource/1.0/IHwCameraResourceService.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>

using ::android::Condition;
using ::android::Mutex;
using ::android::OK;
using ::android::sp;
using ::android::String16;
using ::android::String8;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::interfacesEqual;
using ::android::hardware::Return;
using ::android::hardware::Status;
using ::android::hidl::manager::V1_0::IServiceManager;
using ::vendor::velto::hardware::camera::camResource::V1_0::HwCopybitParam;
using ::vendor::velto::hardware::camera::camResource::V1_0::IHwCameraResourceService;

namespace {

// Counts this client's runs in a property, so two runs show the value survived between them.
int countRun() {
    // property_get expects a buffer of this size, which includes the closing NUL.
    char value[PROPERTY_VALUE_MAX];
    property_get("camres.client.runs", value, "0");
    // An unset property reads as "0", so the first run stores 1 and the next one 2.
    const String8 next = String8::format("%d", atoi(value) + 1);
    if (property_set("camres.client.runs", next.c_str()) != 0)
        ALOGE("cannot set camres.client.runs");
    // Reads the property back instead of returning next, so the answer is what was really stored;
    // -1 means no number could be read.
    return property_get_int32("camres.client.runs", -1);
}

// A worker hands a result over through a Mutex and a Condition.
int handOver() {
    Mutex lock;
    Condition ready;
    int result = 0;
    std::thread worker([&] {
        Mutex::Autolock hold(lock);
        result = 42;
        ready.signal();
    });
    {
        // result is tested under the lock, so a signal sent before the wait begins is not missed,
        // and a spurious wakeup only waits again. The wait gives up the lock while asleep, which
        // lets the worker in. The limit is in nanoseconds, 10 s for one wait, after which the loop
        // starts another.
        Mutex::Autolock hold(lock);
        while (result == 0) ready.waitRelative(lock, 10000000000LL);
    }
    // The worker uses these locals by reference, so it must end before they do.
    worker.join();
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    ATRACE_CALL();
    const char* instance = argc > 1 ? argv[1] : "default";

    sp<IServiceManager> manager = IServiceManager::getService();
    if (manager == nullptr) {
        ALOGE("no service manager");
        return 1;
    }
    sp<IHwCameraResourceService> service = IHwCameraResourceService::getService(instance);
    if (service == nullptr) {
        ALOGE("no service %s", instance);
        return 1;
    }
    sp<IHwCameraResourceService> again = IHwCameraResourceService::getService(instance);
    std::printf("remote %d\n", service->isRemote() ? 1 : 0);
    // Two lookups may give two proxy objects; interfacesEqual compares what they refer to, not the
    // pointers.
    std::printf("same-service %d\n", interfacesEqual(service, again) ? 1 : 0);

    ALOGV("verbose line");
    ALOGD("debug line");
    ALOGI("info line for %s", instance);
    ALOGW("warn line");
    ALOGE("error line");

    Return<int32_t> format = service->getCopybitDefaultOutFormat();
    if (!format.isOk()) {
        ALOGE("getCopybitDefaultOutFormat: %s", format.description().c_str());
        return 1;
    }
    std::printf("default-format %d\n", static_cast<int32_t>(format));
    {
        ATRACE_NAME("client.jpeg");
        // The begin and end calls must pair up by hand, while the ATRACE_NAME section closes with
        // the block.
        ATRACE_BEGIN("client.open");
        Return<int32_t> opened = service->jpegOpenClient(1, 2);
        ATRACE_END();
        // -1000 marks a failed call, kept apart from numbers such as -1 that a service may return
        // itself.
        std::printf("opened %d\n", opened.isOk() ? static_cast<int32_t>(opened) : -1000);
        Return<int32_t> closed = service->jpegCloseClient();
        std::printf("closed %d\n", closed.isOk() ? static_cast<int32_t>(closed) : -1000);
    }

    size_t listed = 0;
    Return<void> listing = manager->list([&](const hidl_vec<hidl_string>& names) {
        // Listed names have the form descriptor/instance, so both parts must match to be counted.
        for (const hidl_string& name : names) {
            if (name == std::string(IHwCameraResourceService::descriptor) + "/" + instance)
                ++listed;
        }
    });
    std::printf("listed %zu\n", listing.isOk() ? listed : 0);

    std::printf("runs %d\n", countRun());

    // The braces zero the struct, so the printed text depends only on the two values set below.
    HwCopybitParam param{};
    param.data[0] = 7;
    param.data2[15] = 255;
    std::printf("param %s\n", toString(param).c_str());
    std::ostringstream status;
    status << Status::fromExceptionCode(Status::EX_ILLEGAL_ARGUMENT, "bad format");
    std::printf("status %s\n", status.str().c_str());
    std::printf("ok-status %s\n", toString(Status::ok()).c_str());

    // The é takes two bytes in UTF-8 but one UTF-16 unit, so the seven bytes of "café-7" give a
    // size of 6.
    const String16 wide(String8::format("%s-%d", "caf\xc3\xa9", 7));
    std::printf("string16 %zu %s\n", wide.size(), String8(wide).c_str());
    std::printf("handover %d\n", handOver());
    return 0;
}
