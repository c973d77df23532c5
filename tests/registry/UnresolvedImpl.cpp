// The implementation library "test.unresolved@1.0-impl.so": needs a symbol nothing defines, so
// the loader refuses it (built with undefined symbols allowed).
#include "FooInterface.h"

extern "C" registry_test::IFoo* registry_test_symbol_nobody_defines(const char* instance);

extern "C" registry_test::IFoo* HIDL_FETCH_IFoo(const char* instance) {
    return registry_test_symbol_nobody_defines(instance);
}
