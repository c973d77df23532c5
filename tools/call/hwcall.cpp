// hwcall: calls one method of a named instance of the camera resource service from the
// command line and prints the answer; `hwcall list` prints every registered instance.
#include <android/hidl/manager/1.0/IServiceManager.h>
#include <fcntl.h>
#include <hidl/ServiceManagement.h>
#include <hwhost/Settings.h>
#include <unistd.h>
#include <vendor/velto/hardware/camera/camResource/1.0/IHwCameraResourceService.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "MemfdHandle.h"

using ::android::sp;
using ::android::hardware::hidl_handle;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::Return;
using ::vendor::velto::hardware::camera::camResource::V1_0::HwCopybitParam;
using ::vendor::velto::hardware::camera::camResource::V1_0::HwJpegEncoderConfig;
using ::vendor::velto::hardware::camera::camResource::V1_0::IHwCameraResourceService;

namespace {

using Args = std::vector<std::string>;

void usage() {
    std::fprintf(
        stderr,
        "usage: hwcall list\n"
        "       hwcall <instance> <method> [arguments]\n"
        "methods:\n"
        "  isCopybitSupportedOutFormat <int32>   getCopybitDefaultOutFormat\n"
        "  getCopybitOutUsage <uint32>           jpegOpenClient <uint32> <uint32>\n"
        "  jpegCloseClient                       copybit <source-file> <destination-file>\n"
        "  jpegencode <input-file> <output-file>\n"
        "  ping  interfaceChain  interfaceDescriptor  getHashChain  getDebugInfo  debug "
        "[option...]\n");
}

// A whole-string decimal (or 0x hex) number within [min, max]; on false the bad text is printed.
bool parseNumber(const std::string& text, int64_t min, int64_t max, int64_t* out) {
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const long long v = std::strtoll(text.c_str(), &end, hex ? 16 : 10);
    if (errno != 0 || *end != '\0' || v < min || v > max) {
        std::fprintf(stderr, "hwcall: \"%s\" is not a number in [%" PRId64 ", %" PRId64 "]\n",
                     text.c_str(), min, max);
        return false;
    }
    *out = v;
    return true;
}

bool parseInt32(const std::string& text, int32_t* out) {
    int64_t v = 0;
    if (!parseNumber(text, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(),
                     &v))
        return false;
    *out = static_cast<int32_t>(v);
    return true;
}

bool parseUint32(const std::string& text, uint32_t* out) {
    int64_t v = 0;
    if (!parseNumber(text, 0, std::numeric_limits<uint32_t>::max(), &v)) return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

// Opening the files the user names is this tool's job; the service sees only descriptors.
camres_example::FdHandle openFile(const std::string& path, bool forWriting) {
    const int fd = forWriting ? open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)
                              : open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        std::fprintf(stderr, "hwcall: cannot open %s: %s\n", path.c_str(), std::strerror(errno));
    return camres_example::FdHandle(fd);
}

// The exit status for a call's transport outcome.
int report(const ::android::hardware::details::return_status& ret) {
    if (ret.isOk()) return 0;
    std::fprintf(stderr, "hwcall: transport failure: %s\n", ret.description().c_str());
    return 1;
}

int list() {
    const sp<::android::hidl::manager::V1_0::IServiceManager> sm =
        ::android::hardware::defaultServiceManager();
    if (sm == nullptr) {
        std::fprintf(stderr, "hwcall: the service registry is unavailable\n");
        return 1;
    }
    const Return<void> ret = sm->list([](const hidl_vec<hidl_string>& names) {
        for (const hidl_string& name : names) std::printf("%s\n", name.c_str());
    });
    return report(ret);
}

using Method = std::function<int(const sp<IHwCameraResourceService>&, const Args&)>;

struct MethodEntry {
    size_t minArgs;
    size_t maxArgs;
    Method call;
};

const std::map<std::string, MethodEntry>& methods() {
    static const auto* table = new std::map<std::string, MethodEntry>{
        {"isCopybitSupportedOutFormat",
         {1, 1,
          [](const sp<IHwCameraResourceService>& s, const Args& a) {
              int32_t format = 0;
              if (!parseInt32(a[0], &format)) return 2;
              const Return<bool> r = s->isCopybitSupportedOutFormat(format);
              if (r.isOk()) std::printf("%s\n", static_cast<bool>(r) ? "true" : "false");
              return report(r);
          }}},
        {"getCopybitDefaultOutFormat",
         {0, 0,
          [](const sp<IHwCameraResourceService>& s, const Args&) {
              const Return<int32_t> r = s->getCopybitDefaultOutFormat();
              if (r.isOk()) std::printf("%d\n", static_cast<int32_t>(r));
              return report(r);
          }}},
        {"getCopybitOutUsage",
         {1, 1,
          [](const sp<IHwCameraResourceService>& s, const Args& a) {
              uint32_t value = 0;
              if (!parseUint32(a[0], &value)) return 2;
              const Return<int32_t> r = s->getCopybitOutUsage(value);
              if (r.isOk()) std::printf("%d\n", static_cast<int32_t>(r));
              return report(r);
          }}},
        {"jpegOpenClient",
         {2, 2,
          [](const sp<IHwCameraResourceService>& s, const Args& a) {
              uint32_t v1 = 0;
              uint32_t v2 = 0;
              if (!parseUint32(a[0], &v1) || !parseUint32(a[1], &v2)) return 2;
              const Return<int32_t> r = s->jpegOpenClient(v1, v2);
              if (r.isOk()) std::printf("%d\n", static_cast<int32_t>(r));
              return report(r);
          }}},
        {"jpegCloseClient",
         {0, 0,
          [](const sp<IHwCameraResourceService>& s, const Args&) {
              const Return<int32_t> r = s->jpegCloseClient();
              if (r.isOk()) std::printf("%d\n", static_cast<int32_t>(r));
              return report(r);
          }}},
        {"copybit",
         {2, 2,
          [](const sp<IHwCameraResourceService>& s, const Args& a) {
              const camres_example::FdHandle src = openFile(a[0], false);
              const camres_example::FdHandle dst = openFile(a[1], true);
              if (!src.ok() || !dst.ok()) return 1;
              HwCopybitParam param{};
              param.handle1 = src.handle();
              param.handle2 = dst.handle();
              const Return<int32_t> r = s->copybit(param);
              if (r.isOk()) std::printf("%d\n", static_cast<int32_t>(r));
              return report(r);
          }}},
        {"jpegencode",
         {2, 2,
          [](const sp<IHwCameraResourceService>& s, const Args& a) {
              const camres_example::FdHandle in = openFile(a[0], false);
              const camres_example::FdHandle out = openFile(a[1], true);
              if (!in.ok() || !out.ok()) return 1;
              HwJpegEncoderConfig config{};
              config.handle1 = in.handle();
              config.handle2 = out.handle();
              const Return<void> r = s->jpegencode(config, [](uint64_t size, int32_t result) {
                  std::printf("size %" PRIu64 " result %d\n", size, result);
              });
              return report(r);
          }}},
        {"ping",
         {0, 0,
          [](const sp<IHwCameraResourceService>& s, const Args&) {
              const Return<void> r = s->ping();
              if (r.isOk()) std::printf("alive\n");
              return report(r);
          }}},
        {"interfaceChain",
         {0, 0,
          [](const sp<IHwCameraResourceService>& s, const Args&) {
              const Return<void> r = s->interfaceChain([](const hidl_vec<hidl_string>& chain) {
                  for (const hidl_string& name : chain) std::printf("%s\n", name.c_str());
              });
              return report(r);
          }}},
        {"interfaceDescriptor",
         {0, 0,
          [](const sp<IHwCameraResourceService>& s, const Args&) {
              const Return<void> r = s->interfaceDescriptor(
                  [](const hidl_string& name) { std::printf("%s\n", name.c_str()); });
              return report(r);
          }}},
        {"getHashChain",
         {0, 0,
          [](const sp<IHwCameraResourceService>& s, const Args&) {
              using Digest = ::android::hardware::hidl_array<uint8_t, 32>;
              const Return<void> r = s->getHashChain([](const hidl_vec<Digest>& chain) {
                  for (const Digest& digest : chain) {
                      for (size_t i = 0; i < Digest::size(); ++i) std::printf("%02x", digest[i]);
                      std::printf("\n");
                  }
              });
              return report(r);
          }}},
        {"getDebugInfo",
         {0, 0,
          [](const sp<IHwCameraResourceService>& s, const Args&) {
              const Return<void> r =
                  s->getDebugInfo([](const ::android::hidl::base::V1_0::DebugInfo& info) {
                      std::printf("pid %d ptr 0x%" PRIx64 " arch %d\n", info.pid, info.ptr,
                                  static_cast<int>(info.arch));
                  });
              return report(r);
          }}},
        {"debug",
         {0, 64,
          [](const sp<IHwCameraResourceService>& s, const Args& a) {
              // The service writes to a duplicate of our standard output.
              std::fflush(stdout);
              const camres_example::FdHandle out(fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0));
              if (!out.ok()) return 1;
              hidl_vec<hidl_string> options(a.size());
              for (size_t i = 0; i < a.size(); ++i) options[i] = a[i];
              const Return<void> r = s->debug(hidl_handle(out.handle()), options);
              return report(r);
          }}},
    };
    return *table;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "list") == 0) return list();
    if (argc < 3) {
        usage();
        return 2;
    }
    const std::string instance = argv[1];
    const auto it = methods().find(argv[2]);
    const Args args(argv + 3, argv + argc);
    if (it == methods().end()) {
        std::fprintf(stderr, "hwcall: unknown method \"%s\"\n", argv[2]);
        usage();
        return 2;
    }
    if (args.size() < it->second.minArgs || args.size() > it->second.maxArgs) {
        std::fprintf(stderr, "hwcall: %s takes %zu to %zu arguments, not %zu\n", argv[2],
                     it->second.minArgs, it->second.maxArgs, args.size());
        return 2;
    }
    // A tool must not hang on a service that stopped answering: its call is bounded unless
    // the environment sets a bound of its own.
    if (std::getenv("HWBINDER_CALL_TIMEOUT_MS") == nullptr) {
        hwhost::Settings s = hwhost::settings();
        s.callTimeoutMs = 10000;
        hwhost::setSettings(s);
    }
    // No waiting: a tool answers at once for an instance that is not there.
    const sp<IHwCameraResourceService> service = IHwCameraResourceService::tryGetService(instance);
    if (service == nullptr) {
        std::fprintf(stderr, "hwcall: no instance \"%s\" of %s\n", instance.c_str(),
                     IHwCameraResourceService::descriptor);
        return 1;
    }
    return it->second.call(service, args);
}
