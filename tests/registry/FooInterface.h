// A small interface for passthrough loading tests, shared by the test and its implementation
// libraries.
#pragma once

#include <string>

#include <android/hidl/base/1.0/IBase.h>

namespace registry_test {

struct IFoo : public android::hidl::base::V1_0::IBase {
    static constexpr const char* kDescriptor = "test.passthrough@1.0::IFoo";
    // The instance name the implementation was fetched for.
    virtual std::string instance() const = 0;
    // True for a passthrough wrapper around an implementation.
    virtual bool wrapped() const { return false; }
};

}  // namespace registry_test
