// Test doubles for the binder layer: a scripted remote binder, a binder that carries every
// call through the wire form (as another process would receive it), and a configurable
// local base-interface object.
#pragma once

#include <android/hidl/base/1.0/IBase.h>
#include <fcntl.h>
#include <hwbinder/IBinder.h>
#include <hwbinder/Parcel.h>
#include <hwhost/ParcelWire.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace binder_test {

using android::sp;
using android::status_t;
using android::wp;
using android::hardware::IBinder;
using android::hardware::Parcel;

// A remote binder whose transact answers as the test scripts it, and which records the death
// links made on it.
class FakeRemote : public IBinder {
  public:
    // The transport's own result; when OK, `replyWith` (if set) writes the reply.
    status_t transactStatus = android::OK;
    std::function<void(Parcel*)> replyWith;
    status_t linkStatus = android::OK;
    status_t unlinkStatus = android::OK;

    std::vector<uint32_t> codes;
    std::vector<uint32_t> flags;
    std::vector<wp<DeathRecipient>> linked;
    std::vector<wp<DeathRecipient>> unlinked;
    std::atomic<bool>* destroyed = nullptr;

    ~FakeRemote() override {
        if (destroyed != nullptr) *destroyed = true;
    }

    status_t transact(uint32_t code, const Parcel& /*data*/, Parcel* reply, uint32_t f,
                      TransactCallback callback) override {
        codes.push_back(code);
        flags.push_back(f);
        if (transactStatus != android::OK) return transactStatus;
        if ((f & FLAG_ONEWAY) != 0) return android::OK;
        if (replyWith) replyWith(reply);
        if (callback) callback(*reply);
        return android::OK;
    }
    status_t linkToDeath(const sp<DeathRecipient>& recipient, void* /*cookie*/,
                         uint32_t /*flags*/) override {
        linked.emplace_back(recipient);
        return linkStatus;
    }
    status_t unlinkToDeath(const wp<DeathRecipient>& recipient, void* /*cookie*/,
                           uint32_t /*flags*/, wp<DeathRecipient>* /*outRecipient*/) override {
        unlinked.push_back(recipient);
        return unlinkStatus;
    }
    void attachObject(const void*, void*, void*, object_cleanup_func) override {}
    void* findObject(const void*) const override { return nullptr; }
    void detachObject(const void*) override {}
};

// Carries each call to `target` as another process would see it: the request is flattened and
// rebuilt (descriptors duplicated, as sending them would), and so is the reply.
class WireLoop : public IBinder {
  public:
    explicit WireLoop(sp<IBinder> target) : mTarget(std::move(target)) {}

    status_t transact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags,
                      TransactCallback callback) override {
        Parcel received;
        if (status_t s = carry(data, &received); s != android::OK) return s;
        Parcel localReply;
        struct Route {
            Parcel* reply;
            TransactCallback* callback;
            status_t status;
        } route{reply, &callback, android::OK};
        status_t status =
            mTarget->transact(code, received, &localReply, flags, [r = &route](Parcel& served) {
                r->status = carry(served, r->reply);
                if (r->status == android::OK && *r->callback) (*r->callback)(*r->reply);
            });
        return status != android::OK ? status : route.status;
    }
    status_t linkToDeath(const sp<DeathRecipient>&, void*, uint32_t) override {
        return android::OK;
    }
    status_t unlinkToDeath(const wp<DeathRecipient>&, void*, uint32_t,
                           wp<DeathRecipient>*) override {
        return android::OK;
    }
    void attachObject(const void*, void*, void*, object_cleanup_func) override {}
    void* findObject(const void*) const override { return nullptr; }
    void detachObject(const void*) override {}

  private:
    static status_t carry(const Parcel& from, Parcel* to) {
        std::vector<uint8_t> bytes;
        std::vector<int> fds;
        if (status_t s = hwhost::ParcelWire::flatten(from, &bytes, &fds); s != android::OK)
            return s;
        std::vector<hwhost::UniqueFd> owned;
        for (int fd : fds) owned.emplace_back(fcntl(fd, F_DUPFD_CLOEXEC, 0));
        return hwhost::ParcelWire::tryRebuild(bytes.data(), bytes.size(), std::move(owned), to);
    }

    sp<IBinder> mTarget;
};

// A local object with answers a test can set; the other operations are the base defaults.
struct TestBase : public android::hidl::base::V1_0::IBase {
    using IBase = android::hidl::base::V1_0::IBase;
    using Return = android::hardware::Return<void>;
    template <typename T>
    using hidl_vec = android::hardware::hidl_vec<T>;
    using hidl_string = android::hardware::hidl_string;

    std::string descriptorText = "binder.test@1.0::IThing";
    std::vector<std::string> chain{"binder.test@1.0::IThing", "android.hidl.base@1.0::IBase"};
    android::hidl::base::V1_0::DebugInfo debugInfo{
        4242, 0x1234567890abcdefULL, android::hidl::base::V1_0::DebugInfo::Architecture::IS_32BIT};
    android::hardware::Status pingStatus = android::hardware::Status::ok();
    std::atomic<int> pings{0};
    std::atomic<int> instrumentations{0};
    std::atomic<int> syspropNotices{0};
    std::atomic<bool>* destroyed = nullptr;

    ~TestBase() override {
        if (destroyed != nullptr) *destroyed = true;
    }

    Return interfaceChain(interfaceChain_cb cb) override {
        hidl_vec<hidl_string> v;
        v.resize(chain.size());
        for (size_t i = 0; i < chain.size(); ++i) v[i] = chain[i];
        cb(v);
        return android::hardware::Void();
    }
    Return interfaceDescriptor(interfaceDescriptor_cb cb) override {
        cb(hidl_string(descriptorText));
        return android::hardware::Void();
    }
    Return debug(const android::hardware::hidl_handle& fd,
                 const hidl_vec<hidl_string>& options) override {
        // Writes the options, one a line, to the handle's first descriptor.
        if (fd == nullptr || fd->numFds < 1) return android::hardware::Void();
        for (const hidl_string& o : options) {
            std::string line = std::string(o) + "\n";
            if (write(fd->data[0], line.data(), line.size()) != static_cast<ssize_t>(line.size()))
                break;
        }
        return android::hardware::Void();
    }
    Return getDebugInfo(getDebugInfo_cb cb) override {
        cb(debugInfo);
        return android::hardware::Void();
    }
    Return setHALInstrumentation() override {
        ++instrumentations;
        return android::hardware::Void();
    }
    Return ping() override {
        ++pings;
        return pingStatus;
    }
    Return notifySyspropsChanged() override {
        ++syspropNotices;
        return android::hardware::Void();
    }
};

}  // namespace binder_test
