// Parcel forms of Status and of the embedded parts of hidl_handle and hidl_string.
#include <hidl/HidlBinderSupport.h>

#include <new>

namespace android {
namespace hardware {

// Exception code; for a failure then the transaction error and the message.
status_t writeToParcel(const Status& status, Parcel* parcel) {
    if (parcel == nullptr) return BAD_VALUE;
    if (status_t err = parcel->writeInt32(status.exceptionCode()); err != OK) return err;
    if (status.isOk()) return OK;
    if (status_t err = parcel->writeInt32(status.transactionError()); err != OK) return err;
    return parcel->writeCString(status.exceptionMessage().c_str());
}

status_t readFromParcel(Status* status, const Parcel& parcel) {
    if (status == nullptr) return BAD_VALUE;
    int32_t exception = 0;
    if (status_t err = parcel.readInt32(&exception); err != OK) return err;
    if (exception == Status::EX_NONE) {
        *status = Status::ok();
        return OK;
    }
    int32_t error = 0;
    const char* message = nullptr;
    if (status_t err = parcel.readInt32(&error); err != OK) return err;
    if (status_t err = parcel.readCString(&message); err != OK) return err;
    if (exception == Status::EX_TRANSACTION_FAILED) {
        // A failed transaction that names no error would read as a success.
        if (error == OK) return BAD_VALUE;
        *status = Status::fromTransactionError(error, message);
    } else {
        if (error != OK) return BAD_VALUE;
        *status = Status::fromExceptionCode(exception, message);
    }
    return OK;
}

status_t writeEmbeddedToParcel(const hidl_handle& handle, Parcel* parcel, size_t parentHandle,
                               size_t parentOffset) {
    if (parcel == nullptr) return BAD_VALUE;
    return parcel->writeEmbeddedNativeHandle(handle.getNativeHandle(), parentHandle,
                                             parentOffset + hidl_handle::kOffsetOfNativeHandle);
}

status_t readEmbeddedFromParcel(const hidl_handle& handle, const Parcel& parcel, size_t parentHandle,
                                size_t parentOffset) {
    const native_handle_t* nh = nullptr;
    status_t err = parcel.readNullableEmbeddedNativeHandle(parentHandle, parentOffset + hidl_handle::kOffsetOfNativeHandle,
                                                          &nh);
    if (err != OK) return err;
    if (parcel.isReceived()) {
        // Every byte of a received image is the sender's, its ownership flag too: the image is
        // rebuilt whole as a view of the handle the parcel owns, so that nothing done to the
        // field frees or closes what the parcel frees and closes again.
        new (const_cast<hidl_handle*>(&handle)) hidl_handle(nh);
        return OK;
    }
    // In process the image is the writer's own field, never written here.
    return handle.getNativeHandle() == nh ? OK : BAD_VALUE;
}

// The text and its NUL as a child buffer of size + 1 bytes.
status_t writeEmbeddedToParcel(const hidl_string& string, Parcel* parcel, size_t parentHandle,
                               size_t parentOffset) {
    if (parcel == nullptr) return BAD_VALUE;
    size_t childHandle = 0;
    return parcel->writeEmbeddedBuffer(string.c_str(), string.size() + 1, &childHandle, parentHandle,
                                       parentOffset + hidl_string::kOffsetOfBuffer);
}

status_t readEmbeddedFromParcel(const hidl_string& string, const Parcel& parcel, size_t parentHandle,
                                size_t parentOffset) {
    // The size in the image is the sender's: the child buffer must hold exactly that text
    // and its NUL, or a reader of c_str() would run past the buffer.
    size_t childHandle = 0;
    const void* child = nullptr;
    status_t err = parcel.readEmbeddedBuffer(string.size() + 1, &childHandle, parentHandle,
                                             parentOffset + hidl_string::kOffsetOfBuffer, &child);
    if (err != OK) return err;
    const auto* text = static_cast<const char*>(child);
    if (text[string.size()] != '\0') return BAD_VALUE;
    if (!parcel.isReceived()) return string.c_str() == text ? OK : BAD_VALUE;  // the writer's own
    // Rebuilt whole, not owning: the sender's flag would free the parcel's bytes.
    const size_t size = string.size();
    auto* image = new (const_cast<hidl_string*>(&string)) hidl_string();
    image->setToExternal(text, size);
    return OK;
}

}  // namespace hardware
}  // namespace android
