// Writes the call fuzzers' seed corpora from real calls: every proxy method is called on a
// binder that carries its request over the wire form to a real stub and the stub's reply
// back; the request is saved as a stub (or base) seed, the reply as a proxy seed.
// Usage: fuzz_seedgen <fuzz folder of the source tree>
#include <android/hidl/base/1.0/BaseCodes.h>
#include <android/hidl/base/1.0/IBase.h>
#include <fcntl.h>
#include <hidl/HidlBinderSupport.h>
#include <hwhost/ParcelWire.h>
#include <unistd.h>
#include <vendor/velto/hardware/camera/camResource/1.0/BnHwHwCameraResourceService.h>
#include <vendor/velto/hardware/camera/camResource/1.0/BpHwHwCameraResourceService.h>

#include <cstdio>
#include <string>
#include <vector>

#include "BaseWire.h"
#include "FuzzInput.h"
#include "TransactOnlyBinder.h"
#include "FuzzService.h"

namespace {

using ::android::OK;
using ::android::sp;
using ::android::status_t;
using ::android::hardware::hidl_handle;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::IBinder;
using ::android::hardware::Parcel;
using ::android::hardware::Status;
using ::hwhost::ParcelWire;
using ::hwhost::UniqueFd;
using ::vendor::velto::hardware::camera::camResource::V1_0::BnHwHwCameraResourceService;
using ::vendor::velto::hardware::camera::camResource::V1_0::BpHwHwCameraResourceService;
using namespace camres_fuzz;

std::string gOut;

void save(const std::string& target, const std::string& name, const std::vector<uint8_t>& bytes) {
    const std::string path = gOut + "/" + target + "/seeds/" + name;
    FILE* f = fopen(path.c_str(), "wb");
    require(f != nullptr, "open a seed file (does <fuzz>/<target>/seeds exist?)");
    require(fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size() && fclose(f) == 0,
            "write a seed file");
    printf("%s\n", path.c_str());
}

std::vector<uint8_t> requestSeed(uint32_t code, uint32_t flags, size_t fds,
                                 const std::vector<uint8_t>& message) {
    std::vector<uint8_t> seed;
    appendU32(&seed, code);
    seed.push_back(static_cast<uint8_t>(flags));
    seed.push_back(static_cast<uint8_t>(fds));
    seed.insert(seed.end(), message.begin(), message.end());
    return seed;
}

std::vector<uint8_t> replySeed(int method, uint8_t transport, size_t fds,
                               const std::vector<uint8_t>& message) {
    std::vector<uint8_t> seed{static_cast<uint8_t>(method), transport, static_cast<uint8_t>(fds)};
    seed.insert(seed.end(), message.begin(), message.end());
    return seed;
}

// Flattens `from` and rebuilds it into `to` with duplicates of its descriptors, as a peer
// process receives it.
void carry(const std::vector<uint8_t>& bytes, const std::vector<int>& fds, Parcel* to) {
    std::vector<UniqueFd> received;
    for (int fd : fds) received.emplace_back(fcntl(fd, F_DUPFD_CLOEXEC, 0));
    std::string why;
    if (ParcelWire::tryRebuild(bytes.data(), bytes.size(), std::move(received), to, &why) != OK) {
        fprintf(stderr, "rebuild refused: %s\n", why.c_str());
        abort();
    }
}

class CapturingBinder : public camres_test::TransactOnlyBinder {
  public:
    explicit CapturingBinder(const sp<::android::hardware::BHwBinder>& stub) : mStub(stub) {}

    // The proxy method being called: its index in the proxy fuzzer and the seeds' name.
    int method = 0;
    std::string name;

    status_t transact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags,
                      TransactCallback callback) override {
        std::vector<uint8_t> bytes;
        std::vector<int> fds;
        require(ParcelWire::flatten(data, &bytes, &fds) == OK, "a real request flattens");
        save(code >= FIRST_BASE_TRANSACTION ? "base" : "stub", name,
             requestSeed(code, flags, fds.size(), bytes));

        Parcel request;
        carry(bytes, fds, &request);
        Parcel served;
        std::vector<uint8_t> replyBytes;
        std::vector<int> replyFds;
        const status_t status = mStub->transact(code, request, &served, flags, [&](Parcel& sent) {
            require(ParcelWire::flatten(sent, &replyBytes, &replyFds) == OK, "a reply flattens");
        });
        require(status == OK, "a real call succeeds");
        if (code == ::android::hidl::base::V1_0::kGetDebugInfoTransaction) {
            replyBytes = runIndependentDebugInfo(replyBytes);
            replyFds.clear();
        }
        save("proxy", name, replySeed(method, 0, replyFds.size(), replyBytes));
        if ((flags & FLAG_ONEWAY) != 0) return OK;
        Parcel scratch;
        Parcel* target = reply != nullptr ? reply : &scratch;
        carry(replyBytes, replyFds, target);
        target->setDataPosition(0);
        if (callback) callback(*target);
        return OK;
    }

  private:
    // getDebugInfo's answer may name the serving process, which differs on every run: the
    // seed keeps the answer's form with the values of an implementation that keeps the
    // interface's defaults (pid -1, pointer 0), so a run leaves the committed seed as it is.
    static std::vector<uint8_t> runIndependentDebugInfo(const std::vector<uint8_t>& sent) {
        namespace wire = ::android::hidl::base::V1_0::wire;
        Parcel got;
        carry(sent, {}, &got);
        Status status;
        ::android::hidl::base::V1_0::DebugInfo info;
        require(::android::hardware::readFromParcel(&status, got) == OK && status.isOk() &&
                    wire::readDebugInfo(got, &info) == OK,
                "a debug info reply reads back");
        info.pid = -1;
        info.ptr = 0;
        Parcel fixed;
        require(::android::hardware::writeToParcel(Status::ok(), &fixed) == OK &&
                    wire::writeDebugInfo(&fixed, info) == OK,
                "write a debug info reply");
        std::vector<uint8_t> bytes;
        std::vector<int> fds;
        require(ParcelWire::flatten(fixed, &bytes, &fds) == OK, "flatten a debug info reply");
        return bytes;
    }

    sp<::android::hardware::BHwBinder> mStub;
};

// A handle with one descriptor and `ints` integers.
native_handle_t* fileHandle(int fd, int ints) {
    native_handle_t* h = native_handle_create(1, ints);
    h->data[0] = fd;
    for (int i = 0; i < ints; ++i) h->data[1 + i] = 100 + i;
    return h;
}

// A remote exception as a service's reply carries it.
std::vector<uint8_t> exceptionReply() {
    Parcel p;
    require(::android::hardware::writeToParcel(
                Status::fromExceptionCode(Status::EX_ILLEGAL_ARGUMENT, "bad format"), &p) == OK,
            "write a status");
    std::vector<uint8_t> bytes;
    std::vector<int> fds;
    require(ParcelWire::flatten(p, &bytes, &fds) == OK, "flatten a status");
    return bytes;
}

// A record request written through the parcel script of ParcelScript.h: the token, the
// record as one buffer (length choice `lengthChoice`), its two handles at `first` and `second`.
std::vector<uint8_t> scriptSeed(uint32_t code, uint8_t lengthChoice, size_t size, uint8_t first,
                                uint8_t second) {
    std::vector<uint8_t> script{0, 6, lengthChoice};
    for (size_t i = 0; i < size; ++i) script.push_back(static_cast<uint8_t>(i));
    // Handles of one descriptor and no integers, embedded in buffer 0 at 8-byte slots.
    for (uint8_t slot : {first, second}) script.insert(script.end(), {8, 0, slot, 5});
    std::vector<uint8_t> seed;
    appendU32(&seed, code);
    seed.push_back(0);
    seed.push_back(0x80);
    seed.insert(seed.end(), script.begin(), script.end());
    return seed;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s <fuzz folder>\n", argv[0]);
        return 2;
    }
    gOut = argv[1];
    sp<FuzzService> impl = new FuzzService();
    sp<CapturingBinder> binder = new CapturingBinder(new BnHwHwCameraResourceService(impl));
    sp<BpHwHwCameraResourceService> proxy = new BpHwHwCameraResourceService(binder);
    auto as = [&](int method, const char* name) {
        binder->method = method;
        binder->name = name;
    };

    const UniqueFd file(open("/dev/null", O_RDONLY | O_CLOEXEC));
    native_handle_t* h1 = fileHandle(file.get(), 2);
    native_handle_t* h2 = fileHandle(file.get(), 0);
    HwJpegEncoderConfig config{};
    for (size_t i = 0; i < sizeof(config.data); ++i) config.data[i] = static_cast<uint8_t>(i);
    config.handle1 = h1;
    config.handle2 = h2;
    HwCopybitParam param{};
    for (size_t i = 0; i < sizeof(param.data); ++i) param.data[i] = static_cast<uint8_t>(0xf0 + i);
    memset(param.data2, 0xa5, sizeof(param.data2));
    param.handle1 = h1;
    param.handle2 = h2;

    bool ok = true;
    as(0, "isCopybitSupportedOutFormat");
    ok &= proxy->isCopybitSupportedOutFormat(-5).isOk();
    as(1, "getCopybitDefaultOutFormat");
    ok &= proxy->getCopybitDefaultOutFormat().isOk();
    as(2, "getCopybitOutUsage");
    ok &= proxy->getCopybitOutUsage(UINT32_MAX).isOk();
    as(3, "jpegencode");
    ok &= proxy->jpegencode(config, [](uint64_t, int32_t) {}).isOk();
    as(4, "copybit");
    ok &= proxy->copybit(param).isOk();
    param.handle2 = hidl_handle();
    as(4, "copybit-null-handle");
    ok &= proxy->copybit(param).isOk();
    as(5, "jpegOpenClient");
    ok &= proxy->jpegOpenClient(1, UINT32_MAX).isOk();
    as(6, "jpegCloseClient");
    ok &= proxy->jpegCloseClient().isOk();
    as(7, "interfaceChain");
    ok &= proxy->interfaceChain([](const hidl_vec<hidl_string>&) {}).isOk();
    as(8, "debug");
    ok &= proxy->debug(hidl_handle(h2), hidl_vec<hidl_string>{"-a", "--verbose"}).isOk();
    as(9, "interfaceDescriptor");
    ok &= proxy->interfaceDescriptor([](const hidl_string&) {}).isOk();
    as(10, "getHashChain");
    ok &= proxy->getHashChain([](const auto&) {}).isOk();
    as(11, "setHALInstrumentation");
    ok &= proxy->setHALInstrumentation().isOk();
    as(12, "ping");
    ok &= proxy->ping().isOk();
    as(13, "getDebugInfo");
    ok &= proxy->getDebugInfo([](const auto&) {}).isOk();
    as(14, "notifySyspropsChanged");
    ok &= proxy->notifySyspropsChanged().isOk();
    require(ok, "every real call succeeds");

    // Replies no healthy stub of ours sends, but a peer may: a remote exception, and a call
    // that the transport fails.
    save("proxy", "isCopybitSupportedOutFormat-exception", replySeed(0, 0, 0, exceptionReply()));
    save("proxy", "jpegencode-exception", replySeed(3, 0, 0, exceptionReply()));
    save("proxy", "interfaceChain-exception", replySeed(7, 0, 0, exceptionReply()));
    save("proxy", "copybit-dead", replySeed(4, 1, 0, {}));

    save("stub", "copybit-script", scriptSeed(5, 6, sizeof(HwCopybitParam), 3, 7));
    save("stub", "jpegencode-script", scriptSeed(4, 5, sizeof(HwJpegEncoderConfig), 3, 5));

    native_handle_delete(h1);
    native_handle_delete(h2);
    return 0;
}
