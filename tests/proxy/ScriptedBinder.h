// A scripted remote binder for proxy tests: it records every request as the stub would read
// it (through the Parcel API), answers with a crafted reply or an error, and counts links.
#pragma once

#include <hidl/HidlBinderSupport.h>
#include <hwbinder/IBinder.h>
#include <hwbinder/Parcel.h>
#include <vendor/velto/hardware/camera/camResource/1.0/IHwCameraResourceService.h>

#include <cinttypes>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace camres_test {

struct RecordedRequest {
    uint32_t code;
    uint32_t flags;
    std::string content;  // what the request holds, read back as described in describe()
};

class ScriptedBinder : public ::android::hardware::IBinder {
  public:
    using Parcel = ::android::hardware::Parcel;
    using status_t = ::android::status_t;

    // Writes the reply and returns transact's status; by default an OK status and nothing else.
    std::function<status_t(uint32_t code, const Parcel& data, Parcel* reply)> answer =
        [](uint32_t, const Parcel&, Parcel* reply) {
            return ::android::hardware::writeToParcel(::android::hardware::Status::ok(), reply);
        };
    // Runs inside transact, before the answer (for instance to change the trace tags).
    std::function<void()> duringTransact;

    status_t linkResult = ::android::OK;
    status_t unlinkResult = ::android::OK;

    std::vector<RecordedRequest> requests;
    int links = 0;
    int unlinks = 0;
    // The wrappers the proxy linked and unlinked, held weakly so the fake keeps none alive.
    std::vector<::android::wp<DeathRecipient>> linked;
    std::vector<::android::wp<DeathRecipient>> unlinked;

    status_t transact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags,
                      TransactCallback callback) override {
        requests.push_back({code, flags, describe(code, data)});
        if (duringTransact) duringTransact();
        const status_t status = answer(code, data, reply);
        // The platform's rule: the handler sees the reply once, and only after success.
        if (status == ::android::OK && callback) {
            reply->setDataPosition(0);
            callback(*reply);
        }
        return status;
    }

    status_t linkToDeath(const ::android::sp<DeathRecipient>& recipient, void* cookie,
                         uint32_t flags) override {
        ++links;
        linked.emplace_back(recipient);
        if (cookie != nullptr || flags != 0) noteLinkError("link made with a cookie or flags");
        return linkResult;
    }

    status_t unlinkToDeath(const ::android::wp<DeathRecipient>& recipient, void* cookie,
                           uint32_t flags, ::android::wp<DeathRecipient>* outRecipient) override {
        ++unlinks;
        unlinked.push_back(recipient);
        if (cookie != nullptr || flags != 0 || outRecipient != nullptr) {
            noteLinkError("unlink made with a cookie, flags or out-recipient");
        }
        return unlinkResult;
    }

    void attachObject(const void*, void*, void*, object_cleanup_func) override {}
    void* findObject(const void*) const override { return nullptr; }
    void detachObject(const void*) override {}

    // Links or unlinks made with a cookie, flags or out-recipient: the proxy passes none.
    std::vector<std::string> linkErrors;

    // The request as the stub reads it: token, then each argument, then "end" when nothing is left.
    static std::string describe(uint32_t code, const Parcel& data) {
        using ::vendor::velto::hardware::camera::camResource::V1_0::IHwCameraResourceService;
        if (code < 1 || code > 7) return "base";
        std::string out =
            data.enforceInterface(IHwCameraResourceService::descriptor) ? "token" : "no-token";
        char text[64];
        auto u32 = [&] {
            uint32_t v = 0;
            if (data.readUint32(&v) != ::android::OK) {
                out += " <no u32>";
                return;
            }
            snprintf(text, sizeof(text), " u32:%" PRIu32, v);
            out += text;
        };
        auto record = [&](size_t size, size_t first, size_t second) {
            size_t parent = 0;
            const void* image = nullptr;
            if (data.readBuffer(size, &parent, &image) != ::android::OK) {
                out += " <no buffer>";
                return;
            }
            // Every plain byte: the region before handle1, and for copybit the one between the
            // handles.
            const auto* bytes = static_cast<const uint8_t*>(image);
            snprintf(text, sizeof(text), " buf%zu plain:", size);
            out += text;
            for (size_t i = 0; i < size; ++i) {
                if (i >= first && i < first + 16) continue;
                if (i >= second) break;
                snprintf(text, sizeof(text), "%02x", bytes[i]);
                out += text;
            }
            for (size_t at : {first, second}) {
                const native_handle_t* h = nullptr;
                if (data.readNullableEmbeddedNativeHandle(parent, at, &h) != ::android::OK) {
                    out += " <no handle>";
                    continue;
                }
                snprintf(text, sizeof(text), " h@%zu:%s", at, h ? "set" : "null");
                out += text;
            }
        };
        switch (code) {
            case 1: {
                int32_t v = 0;
                if (data.readInt32(&v) != ::android::OK) {
                    out += " <no i32>";
                    break;
                }
                snprintf(text, sizeof(text), " i32:%" PRId32, v);
                out += text;
                break;
            }
            case 3:
                u32();
                break;
            case 4:
                record(56, 24, 40);
                break;
            case 5:
                record(72, 24, 56);
                break;
            case 6:
                u32();
                u32();
                break;
            default:
                break;
        }
        if (data.dataAvail() == 0) out += " end";
        return out;
    }

  private:
    void noteLinkError(const char* what) { linkErrors.emplace_back(what); }
};

}  // namespace camres_test
