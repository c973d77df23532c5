// Built against the installed runtime alone: a parcel round trip and a string it carries.
#include <hidl/HidlSupport.h>
#include <hwbinder/Parcel.h>

#include <cstdio>
#include <cstring>

int main() {
    android::hardware::Parcel parcel;
    const android::hardware::hidl_string text("installed runtime");
    if (parcel.writeInt32(17) != android::OK || parcel.writeUint64(1ULL << 40) != android::OK) return 1;
    parcel.setDataPosition(0);
    int32_t small = 0;
    uint64_t large = 0;
    const bool ok = parcel.readInt32(&small) == android::OK && parcel.readUint64(&large) == android::OK &&
                    small == 17 && large == (1ULL << 40) && std::strcmp(text.c_str(), "installed runtime") == 0;
    std::printf("runtime: %s\n", ok ? "ok" : "FAILED");
    return ok ? 0 : 1;
}
