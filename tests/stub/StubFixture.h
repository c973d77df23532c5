// Builds requests as a client writes them and runs them through a stub's onTransact,
// recording what the reply callback saw.
#pragma once

#include <cutils/native_handle.h>
#include <gtest/gtest.h>
#include <hidl/HidlBinderSupport.h>
#include <hwbinder/Parcel.h>
#include <vendor/velto/hardware/camera/camResource/1.0/BnHwHwCameraResourceService.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "RecordingService.h"

namespace camres_test {

using ::android::OK;
using ::android::sp;
using ::android::status_t;
using ::android::hardware::Parcel;
using ::vendor::velto::hardware::camera::camResource::V1_0::BnHwHwCameraResourceService;

// The request for one code with the standard arguments; the records it refers to live here,
// as long as the parcel that refers to them.
struct Request {
    Parcel parcel;
    HwCopybitParam param{};
    HwJpegEncoderConfig config{};
    native_handle_t* handleA = native_handle_create(0, 1);
    native_handle_t* handleB = native_handle_create(0, 1);

    Request(const Request&) = delete;
    ~Request() {
        native_handle_delete(handleA);
        native_handle_delete(handleB);
    }

    static void put(status_t written) { EXPECT_EQ(written, OK); }

    // What the stub must report for the standard arguments of each code.
    static const char* expectedCall(uint32_t code) {
        switch (code) {
            case 1:
                return "isCopybitSupportedOutFormat(-5)";
            case 2:
                return "getCopybitDefaultOutFormat()";
            case 3:
                return "getCopybitOutUsage(4294967295)";
            case 4:
                return "jpegencode(000102030405060708090a0b0c0d0e0f1011121314151617,set,set)";
            case 5:
                return "copybit(ff00ff01ff02ff03ff04ff05ff06ff07ff08ff09ff0aff0b,"
                       "a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5,set,set)";
            case 6:
                return "jpegOpenClient(1,4294967295)";
            case 7:
                return "jpegCloseClient()";
            default:
                return "";
        }
    }

    // `token` null writes none; `complete` false leaves the last argument (or handle) out.
    explicit Request(uint32_t code, const char* token = IHwCameraResourceService::descriptor,
                     bool complete = true) {
        for (size_t i = 0; i < sizeof(config.data); ++i) config.data[i] = static_cast<uint8_t>(i);
        for (size_t i = 0; i < sizeof(param.data); ++i)
            param.data[i] = static_cast<uint8_t>(i % 2 ? i / 2 : 0xff);
        memset(param.data2, 0xa5, sizeof(param.data2));
        config.handle1 = handleA;
        config.handle2 = handleB;
        param.handle1 = handleA;
        param.handle2 = handleB;
        if (token != nullptr) put(parcel.writeInterfaceToken(token));
        size_t parent = 0;
        switch (code) {
            case 1:
                if (complete) put(parcel.writeInt32(-5));
                break;
            case 3:
                if (complete) put(parcel.writeUint32(UINT32_MAX));
                break;
            case 4:
                EXPECT_EQ(parcel.writeBuffer(&config, sizeof(config), &parent), OK);
                EXPECT_EQ(parcel.writeEmbeddedNativeHandle(handleA, parent, 24), OK);
                if (complete) put(parcel.writeEmbeddedNativeHandle(handleB, parent, 40));
                break;
            case 5:
                EXPECT_EQ(parcel.writeBuffer(&param, sizeof(param), &parent), OK);
                EXPECT_EQ(parcel.writeEmbeddedNativeHandle(handleA, parent, 24), OK);
                if (complete) put(parcel.writeEmbeddedNativeHandle(handleB, parent, 56));
                break;
            case 6:
                EXPECT_EQ(parcel.writeUint32(1), OK);
                if (complete) put(parcel.writeUint32(UINT32_MAX));
                break;
            default:
                break;
        }
    }
};

// What one onTransact did.
struct Served {
    status_t status = OK;
    int replies = 0;
    size_t replySize = 0;      // bytes in the reply parcel after onTransact
    std::string replyContent;  // the reply as the proxy reads it, at the moment it was sent
};

// The reply as a proxy reads it for `code`: the status, then the results.
inline std::string readReply(uint32_t code, const Parcel& reply) {
    ::android::hardware::Status status;
    if (::android::hardware::readFromParcel(&status, reply) != OK) return "<no status>";
    if (!status.isOk()) return status.description();
    std::string out = "ok";
    if (code == 1) {
        bool b = false;
        out += reply.readBool(&b) == OK ? " " + std::to_string(b) : " <no bool>";
    } else if (code == 4) {
        uint64_t size = 0;
        int32_t result = 0;
        out += reply.readUint64(&size) == OK ? " " + std::to_string(size) : " <no u64>";
        out += reply.readInt32(&result) == OK ? " " + std::to_string(result) : " <no i32>";
    } else {
        int32_t v = 0;
        out += reply.readInt32(&v) == OK ? " " + std::to_string(v) : " <no i32>";
    }
    if (reply.dataAvail() != 0) out += " <trailing bytes>";
    return out;
}

struct StubFixture {
    sp<RecordingService> impl = new RecordingService();
    sp<BnHwHwCameraResourceService> stub = new BnHwHwCameraResourceService(impl);

    Served serve(uint32_t code, const Parcel& data, uint32_t flags = 0, size_t replyLimit = 0) {
        Parcel reply;
        if (replyLimit != 0) reply.setSizeLimit(replyLimit);
        Served served;
        served.status = stub->onTransact(code, data, &reply, flags, [&](Parcel& sent) {
            ++served.replies;
            sent.setDataPosition(0);
            served.replyContent = readReply(code, sent);
        });
        served.replySize = reply.dataSize();
        if (served.replies == 0 && reply.dataSize() != 0) {
            reply.setDataPosition(0);
            served.replyContent = readReply(code, reply);
        }
        return served;
    }
};

}  // namespace camres_test
