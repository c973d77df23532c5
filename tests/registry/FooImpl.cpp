// The implementation library "test.passthrough@1.0-impl.so": answers every instance but "none".
#include <cstring>

#include "FooInterface.h"

namespace {

class FooImpl : public registry_test::IFoo {
public:
    explicit FooImpl(const char* instance) : mInstance(instance) {}
    std::string instance() const override { return mInstance; }

private:
    std::string mInstance;
};

}  // namespace

extern "C" registry_test::IFoo* HIDL_FETCH_IFoo(const char* instance) {
    if (strcmp(instance, "none") == 0) return nullptr;
    return new FooImpl(instance);
}
