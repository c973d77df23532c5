// Built with CXX_STANDARD 20 beside the .pc file's -std=c++17: CMake's own switch comes later
// on the command line and must win.
#include <hidl/HidlSupport.h>

static_assert(__cplusplus >= 202002L, "the .pc file's -std=c++17 overrode CXX_STANDARD 20");

int main() { return 0; }
