// Fuzzes the base-interface codes that the stub hands to BnHwBase: every code of the range
// reserved for them, in use or not, with any flags and any request.
#include "StubHarness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using ::android::hardware::IBinder;
    return camres_fuzz::serveFuzzedRequest(data, size, [](uint32_t code) -> uint32_t {
        // Inputs outside the range are folded onto its start, where the codes in use lie.
        if (code >= IBinder::FIRST_BASE_TRANSACTION && code <= IBinder::LAST_BASE_TRANSACTION) {
            return code;
        }
        return IBinder::FIRST_BASE_TRANSACTION + code % 16;
    });
}
