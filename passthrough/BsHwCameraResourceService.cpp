// The passthrough wrapper: traced forwards to the in-process implementation, and the one-way
// notifySyspropsChanged on the wrapper's worker thread.
#include <cutils/trace.h>
#include <vendor/velto/hardware/camera/camResource/1.0/BsHwCameraResourceService.h>
#include <vendor/velto/hardware/camera/camResource/1.0/TraceNames.h>

#include <string>
#include <thread>
#include <utility>

namespace vendor {
namespace velto {
namespace hardware {
namespace camera {
namespace camResource {
namespace V1_0 {

using ::android::sp;
using ::android::hardware::hidl_array;
using ::android::hardware::hidl_death_recipient;
using ::android::hardware::hidl_handle;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::Return;
using ::android::hardware::Status;
using ::android::hardware::Void;
using ::android::hidl::base::V1_0::DebugInfo;
namespace tn = trace_names;

namespace {

// The HAL tag is tested at each begin and each end, so tracing off costs one relaxed load.
inline void traceBegin(const char* name) {
    if (trace_names::halTraceEnabled()) atrace_begin_body(name);
}
inline void traceEnd() {
    if (trace_names::halTraceEnabled()) atrace_end_body();
}

// A direct forward hands the result on as it came. An OK result is marked as looked at, as
// taking its value would (isOk does that inline, without a call into the runtime); a failed one
// is left unmarked, so it stays the caller's to check.
template <typename T>
inline void takeValueIfOk(const Return<T>& result) {
    if (result.isOkUnchecked()) (void)result.isOk();
}

// A forward of a method with a plain result inside its section, kept out of line so that the
// untraced forward below stays a bare tail call.
template <typename Call>
__attribute__((noinline)) auto tracedForward(const char* name, const Call& call)
    -> decltype(call()) {
    atrace_begin_body(name);
    auto result = call();
    takeValueIfOk(result);
    traceEnd();
    return result;
}

// With the HAL tag off there is no section to open or close: the implementation's result is
// the caller's as it comes.
inline bool untraced() { return __builtin_expect(!trace_names::halTraceEnabled(), 1); }

// The section of a forward whose result comes through a callback. A section must begin and
// end on one thread, so it ends at the first call back only when that runs on the caller's
// thread; otherwise (an implementation calling back from a helper thread) and when nothing
// calls back, it ends when the method returns. `ended` is touched on the caller's thread only.
// The wrapped callback captures one pointer to this, so it fits std::function's inline buffer.
template <typename Callback>
struct CallbackSection {
    explicit CallbackSection(const Callback& cb) : callerCb(cb) {}
    void end() {
        if (ended) return;
        ended = true;
        traceEnd();
    }
    void endIfOnCallersThread() {
        if (std::this_thread::get_id() == caller) end();
    }

    const Callback& callerCb;
    const std::thread::id caller = std::this_thread::get_id();
    bool ended = false;
};

// Forwards `call(wrappedCallback)` inside the section `name`.
template <typename Callback, typename Call>
inline Return<void> forwardWithCallback(const char* name, const Callback& callerCb, Call&& call) {
    traceBegin(name);
    CallbackSection<Callback> section(callerCb);
    Return<void> result = call(&section);
    section.end();
    return result;
}

}  // namespace

BsHwCameraResourceService::BsHwCameraResourceService(const sp<IHwCameraResourceService> impl)
    : HidlInstrumentor(std::string(kInstrumentorPackage), std::string(kInstrumentorInterface)),
      implementation(impl) {
    onewayRunner.start(kOnewayQueueLimit);
}

BsHwCameraResourceService::~BsHwCameraResourceService() = default;

Return<void> BsHwCameraResourceService::addOnewayTask(std::function<void(void)> fun) {
    if (!onewayRunner.push(fun)) {
        return Status::fromExceptionCode(Status::EX_TRANSACTION_FAILED,
                                         "Passthrough oneway function queue exceeds maximum size.");
    }
    return Void();
}

// Base-interface methods.

Return<void> BsHwCameraResourceService::interfaceChain(interfaceChain_cb _hidl_cb) {
    return forwardWithCallback(tn::kInterfaceChainPassthrough, _hidl_cb, [this](auto* section) {
        return implementation->interfaceChain([section](const hidl_vec<hidl_string>& descriptors) {
            section->endIfOnCallersThread();
            section->callerCb(descriptors);
        });
    });
}

Return<void> BsHwCameraResourceService::debug(const hidl_handle& fd,
                                              const hidl_vec<hidl_string>& options) {
    traceBegin(tn::kDebugPassthrough);
    Return<void> result = implementation->debug(fd, options);
    traceEnd();
    return result;
}

Return<void> BsHwCameraResourceService::interfaceDescriptor(interfaceDescriptor_cb _hidl_cb) {
    return forwardWithCallback(
        tn::kInterfaceDescriptorPassthrough, _hidl_cb, [this](auto* section) {
            return implementation->interfaceDescriptor([section](const hidl_string& name) {
                section->endIfOnCallersThread();
                section->callerCb(name);
            });
        });
}

Return<void> BsHwCameraResourceService::getHashChain(getHashChain_cb _hidl_cb) {
    return forwardWithCallback(tn::kGetHashChainPassthrough, _hidl_cb, [this](auto* section) {
        return implementation->getHashChain(
            [section](const hidl_vec<hidl_array<uint8_t, 32>>& hashChain) {
                section->endIfOnCallersThread();
                section->callerCb(hashChain);
            });
    });
}

Return<void> BsHwCameraResourceService::setHALInstrumentation() {
    configureInstrumentation(true);
    return Void();
}

Return<bool> BsHwCameraResourceService::linkToDeath(const sp<hidl_death_recipient>& recipient,
                                                    uint64_t cookie) {
    traceBegin(tn::kLinkToDeathPassthrough);
    Return<bool> result = implementation->linkToDeath(recipient, cookie);
    takeValueIfOk(result);
    traceEnd();
    return result;
}

Return<void> BsHwCameraResourceService::ping() {
    traceBegin(tn::kPingPassthrough);
    Return<void> result = implementation->ping();
    traceEnd();
    return result;
}

Return<void> BsHwCameraResourceService::getDebugInfo(getDebugInfo_cb _hidl_cb) {
    return forwardWithCallback(tn::kGetDebugInfoPassthrough, _hidl_cb, [this](auto* section) {
        return implementation->getDebugInfo([section](const DebugInfo& info) {
            section->endIfOnCallersThread();
            section->callerCb(info);
        });
    });
}

Return<void> BsHwCameraResourceService::notifySyspropsChanged() {
    traceBegin(tn::kNotifySyspropsChangedPassthrough);
    // The task holds the implementation itself, not the wrapper, so a wrapper released at once
    // still leaves the implementation alive for it. The caller's section ends here on the
    // caller's thread, accepted or refused; the worker's run gets a section of its own.
    Return<void> result = addOnewayTask([impl = implementation] {
        traceBegin(tn::kNotifySyspropsChangedPassthrough);
        // One-way: nobody receives this status, so a failure is deliberately dropped.
        impl->notifySyspropsChanged().ignore();
        traceEnd();
    });
    traceEnd();
    return result;
}

Return<bool> BsHwCameraResourceService::unlinkToDeath(const sp<hidl_death_recipient>& recipient) {
    traceBegin(tn::kUnlinkToDeathPassthrough);
    Return<bool> result = implementation->unlinkToDeath(recipient);
    takeValueIfOk(result);
    traceEnd();
    return result;
}

// Interface methods.

Return<bool> BsHwCameraResourceService::isCopybitSupportedOutFormat(int32_t outFormat) {
    if (untraced()) return implementation->isCopybitSupportedOutFormat(outFormat);
    return tracedForward(tn::kIsCopybitSupportedOutFormatPassthrough,
                         [&] { return implementation->isCopybitSupportedOutFormat(outFormat); });
}

Return<int32_t> BsHwCameraResourceService::getCopybitDefaultOutFormat() {
    if (untraced()) return implementation->getCopybitDefaultOutFormat();
    return tracedForward(tn::kGetCopybitDefaultOutFormatPassthrough,
                         [&] { return implementation->getCopybitDefaultOutFormat(); });
}

Return<int32_t> BsHwCameraResourceService::getCopybitOutUsage(uint32_t value) {
    if (untraced()) return implementation->getCopybitOutUsage(value);
    return tracedForward(tn::kGetCopybitOutUsagePassthrough,
                         [&] { return implementation->getCopybitOutUsage(value); });
}

Return<void> BsHwCameraResourceService::jpegencode(const HwJpegEncoderConfig& config,
                                                   jpegencode_cb _hidl_cb) {
    // No section to end: the caller's own callback goes to the implementation.
    if (!trace_names::halTraceEnabled())
        return implementation->jpegencode(config, std::move(_hidl_cb));
    return forwardWithCallback(
        tn::kJpegencodePassthrough, _hidl_cb, [this, &config](auto* section) {
            return implementation->jpegencode(
                config, [section](uint64_t encodedSize, int32_t encodeResult) {
                    section->endIfOnCallersThread();
                    section->callerCb(encodedSize, encodeResult);
                });
        });
}

Return<int32_t> BsHwCameraResourceService::copybit(const HwCopybitParam& param) {
    if (untraced()) return implementation->copybit(param);
    return tracedForward(tn::kCopybitPassthrough, [&] { return implementation->copybit(param); });
}

Return<int32_t> BsHwCameraResourceService::jpegOpenClient(uint32_t value1, uint32_t value2) {
    if (untraced()) return implementation->jpegOpenClient(value1, value2);
    return tracedForward(tn::kJpegOpenClientPassthrough,
                         [&] { return implementation->jpegOpenClient(value1, value2); });
}

Return<int32_t> BsHwCameraResourceService::jpegCloseClient() {
    if (untraced()) return implementation->jpegCloseClient();
    return tracedForward(tn::kJpegCloseClientPassthrough,
                         [&] { return implementation->jpegCloseClient(); });
}

}  // namespace V1_0
}  // namespace camResource
}  // namespace camera
}  // namespace hardware
}  // namespace velto
}  // namespace vendor
