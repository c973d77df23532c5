// Serves one fuzzed request through the stub's transact, as a binder thread would, and checks
// what its client would receive: the reply is carried over the wire form and read back.
#pragma once

#include <android/hidl/base/1.0/BaseCodes.h>
#include <hidl/HidlBinderSupport.h>
#include <hwhost/ParcelWire.h>
#include <vendor/velto/hardware/camera/camResource/1.0/BnHwHwCameraResourceService.h>

#include <string>

#include "BaseWire.h"
#include "FuzzService.h"
#include "ParcelScript.h"

namespace camres_fuzz {

using ::android::OK;
using ::android::sp;
using ::android::status_t;
using ::android::hardware::IBinder;
using ::android::hardware::Parcel;
using ::android::hardware::Status;
using ::vendor::velto::hardware::camera::camResource::V1_0::BnHwHwCameraResourceService;
using Method = FuzzService::Method;

// Drives a stub with one fuzzed request and aborts when the outcome breaks the rules of a
// transaction. serveFuzzedRequest splits the input, rebuilds the message as a received parcel and
// calls transact on a stub that lives for the whole run. Each reply goes to checkReply, which
// sends it through the wire form and compares it with what the shared FuzzService recorded.
// methodOfCode supplies the method expected for a code. Once the parcels are gone, the harness
// checks that the descriptors are closed and that status, calls and replies agree.
inline Method methodOfCode(uint32_t code) {
    namespace base = ::android::hidl::base::V1_0;
    // These codes equal the enumerator values, so the cast suffices: code 4 is kJpegencode.
    if (code >= 1 && code <= 7) return static_cast<Method>(code);
    switch (code) {
        case base::kInterfaceChainTransaction:
            return Method::kInterfaceChain;
        case base::kDebugTransaction:
            return Method::kDebug;
        case base::kInterfaceDescriptorTransaction:
            return Method::kInterfaceDescriptor;
        case base::kGetHashChainTransaction:
            return Method::kGetHashChain;
        case base::kSetHALInstrumentationTransaction:
            return Method::kSetHALInstrumentation;
        case base::kPingTransaction:
            return Method::kPing;
        case base::kGetDebugInfoTransaction:
            return Method::kGetDebugInfo;
        case base::kNotifySyspropsChangedTransaction:
            return Method::kNotifySyspropsChanged;
        default:
            return Method::kNone;
    }
}

// The reply as sent: flattened as the server sends it, rebuilt as the client receives it,
// and read as the proxy reads it. It must answer exactly what the implementation answered.
inline void checkReply(uint32_t code, const Parcel& sent, const FuzzService& impl) {
    namespace wire = ::android::hidl::base::V1_0::wire;
    using ::vendor::velto::hardware::camera::camResource::V1_0::IHwCameraResourceService;
    std::vector<uint8_t> bytes;
    std::vector<int> fds;
    require(::hwhost::ParcelWire::flatten(sent, &bytes, &fds) == OK, "the reply flattens");
    // This also justifies the empty descriptor list given to tryRebuild below.
    require(fds.empty(), "no reply carries descriptors");
    Parcel got;
    std::string why;
    if (::hwhost::ParcelWire::tryRebuild(bytes.data(), bytes.size(), {}, &got, &why) != OK) {
        fprintf(stderr, "reply refused: %s\n", why.c_str());
        abort();
    }
    Status status;
    require(::android::hardware::readFromParcel(&status, got) == OK, "a reply opens with a status");
    // The status has to be read first, since it decides whether results follow. An exception reply
    // ends the check here.
    if (!status.isOk()) {
        // The one failure a stub sends: a handler's UNEXPECTED_NULL, before any call.
        require(code >= 1 && code <= 7 && impl.calls == 0 &&
                    status.exceptionCode() == Status::EX_NULL_POINTER,
                "only a refused request of the interface's own is answered by an exception");
        return;
    }
    // Ties the reply to its code: a stub that dispatched to a neighbouring method would fail here
    // even if the result types matched.
    require(impl.calls == 1 && impl.called == methodOfCode(code),
            "an OK reply answers the method that its code names");
    bool b = false;
    int32_t i32 = 0;
    uint64_t u64 = 0;
    switch (impl.called) {
        case Method::kIsCopybitSupportedOutFormat:
            require(got.readBool(&b) == OK && b == (impl.answer != 0), "the bool answered");
            break;
        case Method::kJpegencode:
            // The reads must follow the order in which the results are written, the uint64 before
            // the int32.
            require(got.readUint64(&u64) == OK && u64 == impl.answer64, "the uint64 answered");
            require(got.readInt32(&i32) == OK && i32 == impl.answer, "the int32 answered");
            break;
        case Method::kGetCopybitDefaultOutFormat:
        case Method::kGetCopybitOutUsage:
        case Method::kCopybit:
        case Method::kJpegOpenClient:
        case Method::kJpegCloseClient:
            require(got.readInt32(&i32) == OK && i32 == impl.answer, "the int32 answered");
            break;
        case Method::kInterfaceChain: {
            // The chain runs from the derived interface to its base, so the order of the two names
            // is checked too.
            const wire::StringVec* chain = nullptr;
            require(wire::readStringVec(got, &chain) == OK && chain->size() == 2 &&
                        (*chain)[0] == IHwCameraResourceService::descriptor &&
                        (*chain)[1] == ::android::hidl::base::V1_0::IBase::descriptor,
                    "the interface chain answered");
            break;
        }
        case Method::kInterfaceDescriptor: {
            const ::android::hardware::hidl_string* d = nullptr;
            require(wire::readString(got, &d) == OK && *d == IHwCameraResourceService::descriptor,
                    "the descriptor answered");
            break;
        }
        case Method::kGetHashChain: {
            const wire::HashChain* chain = nullptr;
            require(wire::readHashChain(got, &chain) == OK && chain->size() == 2,
                    "the hash chain answered");
            break;
        }
        case Method::kGetDebugInfo: {
            ::android::hidl::base::V1_0::DebugInfo info;
            require(wire::readDebugInfo(got, &info) == OK && info.pid == -1 && info.ptr == 0,
                    "the debug info answered");
            break;
        }
        // debug, ping, setHALInstrumentation and notifySyspropsChanged return no values, so for
        // them only the check for trailing data remains.
        default:
            break;
    }
    // Catches a stub that writes more than the method's results, which the reads above would not
    // notice.
    require(got.dataAvail() == 0, "nothing follows the results");
}

// Input: the request header of FuzzInput.h, then the message. `code` maps the input's code
// to the one served.
inline int serveFuzzedRequest(const uint8_t* data, size_t size, uint32_t (*mapCode)(uint32_t)) {
    if (size < kRequestHeaderBytes) return 0;
    // Both objects are built once and reused for every input. The extra strong reference keeps the
    // count from falling to zero when temporary references go.
    static FuzzService* const impl = [] {
        auto* s = new FuzzService();
        s->incStrong(nullptr);  // lives for the whole run
        return s;
    }();
    static BnHwHwCameraResourceService* const stub = [] {
        auto* s = new BnHwHwCameraResourceService(impl);
        s->incStrong(nullptr);
        return s;
    }();

    // Bytes 0 to 3 hold the code, byte 4 the flags and byte 5 the form of the message. A byte 5 of
    // 0x12 means raw bytes with 18 % 16 = 2 descriptors; 0x82 has the top bit set, so the rest is
    // a script.
    const uint32_t code = mapCode(readU32(data));
    const uint32_t flags = data[4];
    const bool oneway = (flags & IBinder::FLAG_ONEWAY) != 0;
    FuzzMessage message;
    if (!message.build(data[5], data + kRequestHeaderBytes, size - kRequestHeaderBytes)) return 0;
    // Made after the message is built, because a script determines its own descriptor count and
    // its first run opens a lasting descriptor. Opened later, that one could reuse a number being
    // watched.
    ReceivedFds received(message.fdCount);
    // Clears what the previous input left in the shared object; otherwise calls would add up and
    // the checks below would fail.
    impl->reset();
    int replies = 0;
    status_t status = OK;
    {
        // Both parcels live in this inner scope so that they are destroyed before the descriptors
        // are checked after it.
        Parcel request;
        if (::hwhost::ParcelWire::tryRebuild(message.bytes, message.size, std::move(received.fds),
                                             &request) != OK) {
            // The descriptors were moved into tryRebuild, so a refusal must already have closed
            // them. The numbers were kept apart and can still be tested.
            received.requireAllClosed();
            return 0;
        }
        Parcel reply;
        // Checked inside the callback: a base reply refers to values that live only until then.
        status = stub->transact(code, request, &reply, flags, [&](Parcel& sent) {
            // Counted before the check, so that a second reply to the same request is seen
            // afterwards.
            ++replies;
            checkReply(code, sent, *impl);
        });
    }
    received.requireAllClosed();

    // Three outcomes are allowed from here on: the method ran, the request was answered by an
    // exception, or transact failed. Each fixes how many replies there may be, and a one-way
    // request gets none in any of them.
    require(impl->calls <= 1, "one request, at most one call");
    require(replies <= (oneway ? 0 : 1), "a two-way call is answered at most once, one-way never");
    if (impl->calls == 1) {
        require(impl->called == methodOfCode(code), "the code's own method is called");
        require(status == OK, "a request that reached the implementation succeeds");
        require(replies == (oneway ? 0 : 1), "a two-way call served is answered");
    } else if (status == OK) {
        // transact can return OK without a call only when a handler of codes 1 to 7 refused a null
        // argument. A base code that returns OK must have reached the implementation.
        require(code >= 1 && code <= 7, "a refused request fails unless answered by an exception");
        require(replies == (oneway ? 0 : 1), "the exception reply is sent");
    } else {
        require(replies == 0, "a failed request sends no reply");
        // A known code may fail with any error status, for instance over a malformed message, but
        // a code without a method must give exactly this one.
        if (methodOfCode(code) == Method::kNone) {
            require(status == ::android::UNKNOWN_TRANSACTION, "an unknown code is answered so");
        }
    }
    return 0;
}

}  // namespace camres_fuzz
