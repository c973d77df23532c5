// The implementation library "test.nosym@1.0-impl.so": loads, but offers no HIDL_FETCH_IFoo.
#include "FooInterface.h"

extern "C" registry_test::IFoo* HIDL_FETCH_IOther(const char*) { return nullptr; }
