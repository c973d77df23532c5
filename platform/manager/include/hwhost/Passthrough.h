// Loading of passthrough implementations: "<package>@<version>-impl.so" from the search path
// of the settings, and its HIDL_FETCH_<interface>(const char* instance).
#pragma once

#include <string>

#include <android/hidl/base/1.0/IBase.h>
#include <utils/StrongPointer.h>

namespace hwhost {

// The library file and fetch symbol of `descriptor` ("<package>@<version>::<interface>");
// false when the descriptor is not of that form or the interface is not an identifier.
bool passthroughNames(const std::string& descriptor, std::string* library, std::string* symbol);

// The implementation of descriptor/instance from the first search-path library that answers
// it; unless getStub, wrapped through the passthrough-constructor table (null when no wrapper
// is registered for the descriptor). Null when no library, no symbol or a null answer; each
// failure is logged at `failurePriority`, naming the file tried and why (not found, the
// loader's message, no HIDL_FETCH_<interface> symbol, a null answer).
// Libraries loaded here stay loaded for the life of the process.
android::sp<android::hidl::base::V1_0::IBase> getPassthroughService(const std::string& descriptor,
                                                                    const std::string& instance, bool getStub,
                                                                    int failurePriority);

// Whether an implementation library for `descriptor` is on the search path (not loaded): what the
// passthrough service manager's getTransport answers by.
bool hasPassthroughLibrary(const std::string& descriptor);

}  // namespace hwhost
