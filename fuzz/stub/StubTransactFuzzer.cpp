// Fuzzes the stub's dispatch and request handlers: any code (the seven methods' and any
// other), any flags, and a request rebuilt from any message with its buffers and handles.
#include "StubHarness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return camres_fuzz::serveFuzzedRequest(data, size, [](uint32_t code) { return code; });
}
