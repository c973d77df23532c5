// A private runtime directory for one test, put into the runtime's settings in force and
// removed with everything in it when the test ends.
#pragma once

#include <ftw.h>
#include <gtest/gtest.h>
#include <hwhost/Settings.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

namespace camres_test {

class TempRuntimeDir {
  public:
    // getServiceTimeoutMs bounds getService's wait; passthroughPath is where impl libraries are
    // sought.
    explicit TempRuntimeDir(int64_t getServiceTimeoutMs = 5000,
                            std::vector<std::string> passthroughPath = {}) {
        char base[] = "/tmp/camres-XXXXXX";
        if (mkdtemp(base) == nullptr) ADD_FAILURE() << "mkdtemp failed";
        mBase = base;
        mDir = mBase + "/rt";
        hwhost::Settings s = hwhost::settings();
        s.runtimeDir = mDir;
        s.getServiceTimeoutMs = getServiceTimeoutMs;
        s.passthroughPath = std::move(passthroughPath);
        hwhost::setSettings(s);
    }
    ~TempRuntimeDir() {
        nftw(
            mBase.c_str(),
            [](const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); },
            16, FTW_DEPTH | FTW_PHYS);
    }
    TempRuntimeDir(const TempRuntimeDir&) = delete;
    TempRuntimeDir& operator=(const TempRuntimeDir&) = delete;

    // The runtime directory (not yet created: the runtime makes it).
    const std::string& dir() const { return mDir; }
    // A scratch directory beside it, owned by the test.
    const std::string& base() const { return mBase; }

  private:
    std::string mBase;
    std::string mDir;
};

}  // namespace camres_test
