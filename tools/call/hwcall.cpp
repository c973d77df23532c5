// hwcall: calls one method of a named instance of the camera resource service from the
// command line and prints the answer; `hwcall list` shows the registered instances, `hwcall
// prune` clears those of dead processes.
#include <fcntl.h>
#include <sys/stat.h>
#include <hidl/ServiceManagement.h>
#include <hwhost/Manifest.h>
#include <hwhost/RegistryListing.h>
#include <hwhost/RuntimeDir.h>
#include <hwhost/Settings.h>
#include <unistd.h>
#include <vendor/velto/hardware/camera/camResource/1.0/IHwCameraResourceService.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ExampleRecordLayout.h"
#include "MemfdHandle.h"
#include "PlainBytes.h"
#include "RecordCommand.h"
#include "ToolSupport.h"

using ::android::sp;
using ::android::hardware::hidl_handle;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::Return;
using ::vendor::velto::hardware::camera::camResource::V1_0::HwCopybitParam;
using ::vendor::velto::hardware::camera::camResource::V1_0::HwJpegEncoderConfig;
using ::vendor::velto::hardware::camera::camResource::V1_0::IHwCameraResourceService;

namespace hwcall {
namespace {

using Args = std::vector<std::string>;
using Service = sp<IHwCameraResourceService>;

// The whole run, lookup and call, unless --timeout says otherwise.
constexpr int64_t kDefaultTimeoutMs = 30 * 1000;

// A whole-string decimal (or 0x hex) number within [min, max]; on false the bad text is printed.
bool parseNumber(const std::string& what, const std::string& text, int64_t min, int64_t max,
                 int64_t* out) {
    // strtoll reports overflow only through errno and never clears it, so an earlier failure would
    // otherwise reject a good number.
    errno = 0;
    char* end = nullptr;
    // The base is chosen here instead of by strtoll's base 0, which would read "010" as octal 8;
    // here it is 10. A bare "0x" is too short for hex, parses as decimal 0 and is then refused for
    // the "x" left over.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    // strtoll alone would accept leading blanks and a plus sign. Requiring a digit or a minus
    // first refuses " 5" and "+5", as well as an empty string.
    const bool digitFirst =
        !text.empty() && (std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '-');
    const long long v = digitFirst ? std::strtoll(text.c_str(), &end, hex ? 16 : 10) : 0;
    // digitFirst must be tested first: when it is false strtoll was not called and end is still
    // null. A lone "-" passes the first test but converts nothing, so end points at the "-" and
    // the text is refused.
    if (!digitFirst || errno != 0 || *end != '\0' || v < min || v > max) {
        std::fprintf(stderr, "hwcall: %s \"%s\" is not a number in [%" PRId64 ", %" PRId64 "]\n",
                     what.c_str(), text.c_str(), min, max);
        return false;
    }
    *out = v;
    return true;
}

// The limits are given to parseNumber, so the narrowing cast can't change the value: 2147483648 is
// refused with a message instead of turning negative.
bool parseInt32(const std::string& what, const std::string& text, int32_t* out) {
    int64_t v = 0;
    if (!parseNumber(what, text, std::numeric_limits<int32_t>::min(),
                     std::numeric_limits<int32_t>::max(), &v)) {
        return false;
    }
    *out = static_cast<int32_t>(v);
    return true;
}

// Starts at 0, so "-1" is refused rather than wrapped to 4294967295.
bool parseUint32(const std::string& what, const std::string& text, uint32_t* out) {
    int64_t v = 0;
    if (!parseNumber(what, text, 0, std::numeric_limits<uint32_t>::max(), &v)) return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

// A file to read and one to fill, the second appearing only when the call succeeds.
struct FilePair {
    // The members are initialised in declaration order, and outputHandle needs output to exist
    // already, so keep that order. Both files are attempted even if the first fails; a staged
    // output made in vain is removed by PendingOutput's destructor.
    FilePair(const std::string& in, const std::string& out)
        : input(openInput(in)),
          output(out),
          outputHandle(output.fd() >= 0 ? fcntl(output.fd(), F_DUPFD_CLOEXEC, 0) : -1) {}
    bool ok() const { return input.ok() && outputHandle.ok(); }
    camres_example::FdHandle input;
    PendingOutput output;
    camres_example::FdHandle outputHandle;
};

// One row of the table that drives both help and dispatch. callCommand() checks minArgs and
// maxArgs before it runs call, so call may index the first minArgs arguments without looking at
// the size. An empty args string means the method takes none, and the usage printers then leave
// out the space.
struct Method {
    const char* args;  // synopsis of the arguments
    const char* what;  // one line on what it does and prints
    size_t minArgs;
    size_t maxArgs;
    std::function<int(const Service&, const Args&)> call;  // kExitUsage for bad arguments
};

// Options of copybit and jpegencode that fill the records with the reference service's layout
// (examples/impl/ExampleRecordLayout.h); without them the plain regions travel as zeros.
struct PictureOptions {
    bool any = false;
    bool hasFrom = false, hasTo = false;
    camres_example::Picture from, to;
    uint16_t rotation = 0;
    uint8_t quality = 90;
};

// "<format>:<width>x<height>[:<stride>]", format rgba, nv21 or i420.
bool parsePicture(const std::string& what, const std::string& text, camres_example::Picture* out) {
    // For "nv21:640x480:704" the format is "nv21" and rest is "640x480:704". There x is at 3 and
    // the second colon at 7, so the height is the 7 - 3 - 1 = 3 characters "480" and the stride is
    // "704".
    const size_t colon = text.find(':');
    const std::string format = text.substr(0, colon);
    if (format == "rgba") {
        out->format = camres_example::kFormatRgba8888;
    } else if (format == "nv21") {
        out->format = camres_example::kFormatNv21;
    } else if (format == "i420") {
        out->format = camres_example::kFormatI420;
    } else {
        std::fprintf(stderr, "hwcall: %s \"%s\": the format is rgba, nv21 or i420\n", what.c_str(),
                     text.c_str());
        return false;
    }
    // A bare "nv21" leaves rest empty, so no x is found and the message about the expected form
    // below is printed.
    const std::string rest = colon == std::string::npos ? "" : text.substr(colon + 1);
    const size_t x = rest.find('x');
    const size_t strideColon = rest.find(':');
    int64_t w = 0, h = 0, stride = 0;
    // The missing x is tested first because the substr calls depend on its position. With no
    // stride, the height's length computed from npos runs past the end, and substr stops at the
    // end of the text. The stride then stays 0.
    if (x == std::string::npos ||
        !parseNumber(what + " width", rest.substr(0, x), 1, camres_example::kMaxSide, &w) ||
        !parseNumber(what + " height", rest.substr(x + 1, strideColon - x - 1), 1,
                     camres_example::kMaxSide, &h) ||
        (strideColon != std::string::npos &&
         !parseNumber(what + " stride", rest.substr(strideColon + 1), 1,
                      camres_example::kMaxSide * 4, &stride))) {
        // parseNumber has already printed its own message for a bad number; only the missing x
        // still needs one.
        if (x == std::string::npos) {
            std::fprintf(stderr, "hwcall: %s \"%s\" is not <format>:<width>x<height>[:<stride>]\n",
                         what.c_str(), text.c_str());
        }
        return false;
    }
    // Width and height narrow to 16 bits here, so kMaxSide, their upper limit above, must not
    // exceed 65535.
    out->width = static_cast<uint16_t>(w);
    out->height = static_cast<uint16_t>(h);
    out->stride = static_cast<uint32_t>(stride);
    return true;
}

// Splits `a` into the two file names and the options; false after a message.
bool parsePictureOptions(const Args& a, bool copybit, PictureOptions* o) {
    // Starts after the two file names, so a file whose name begins with dashes is not taken for an
    // option. A repeated option overwrites the earlier one.
    for (size_t i = 2; i < a.size(); ++i) {
        const std::string& arg = a[i];
        const size_t eq = arg.find('=');
        const std::string key = arg.substr(0, eq);
        const std::string value = eq == std::string::npos ? "" : arg.substr(eq + 1);
        int64_t n = 0;
        o->any = true;
        // Options need the "=" form: "--from" without it falls through to the unknown option
        // message. The copybit flag does the same for options of the other method, so --quality is
        // unknown to copybit, and --to and --rotate to jpegencode.
        if (key == "--from" && eq != std::string::npos) {
            if (!parsePicture("--from", value, &o->from)) return false;
            o->hasFrom = true;
        } else if (copybit && key == "--to" && eq != std::string::npos) {
            if (!parsePicture("--to", value, &o->to)) return false;
            o->hasTo = true;
        } else if (copybit && key == "--rotate" && eq != std::string::npos) {
            if (!parseNumber("--rotate", value, 0, 270, &n)) return false;
            // The range check lets 45 through, so multiples of 90 are checked here; what remains
            // is 0, 90, 180 and 270.
            if (n % 90 != 0) {
                std::fprintf(stderr, "hwcall: --rotate is 0, 90, 180 or 270, not %s\n", value.c_str());
                return false;
            }
            o->rotation = static_cast<uint16_t>(n);
        } else if (!copybit && key == "--quality" && eq != std::string::npos) {
            if (!parseNumber("--quality", value, 1, 100, &n)) return false;
            o->quality = static_cast<uint8_t>(n);
        } else {
            std::fprintf(stderr, "hwcall: unknown option \"%s\"\n", arg.c_str());
            return false;
        }
    }
    // Without options the function succeeds and leaves any false. Once one is given the geometry
    // must be complete: "--quality=80" alone is refused because nothing says what picture to
    // encode.
    if (o->any && (!o->hasFrom || (copybit && !o->hasTo))) {
        std::fprintf(stderr, "hwcall: %s\n",
                     copybit ? "copybit needs both --from and --to" : "jpegencode needs --from");
        return false;
    }
    return true;
}

// Sizes the staged output for what the service writes (it never grows a file it is given).
bool sizeOutput(FilePair& files, uint64_t bytes) {
    if (ftruncate(files.output.fd(), static_cast<off_t>(bytes)) != 0) {
        std::fprintf(stderr, "hwcall: cannot size the output: %s\n", errnoName(errno).c_str());
        return false;
    }
    return true;
}

// Both files shared read-write: what an unknown implementation reads and writes is its own.
struct RawFiles {
    RawFiles(const std::string& first, const std::string& second)
        : handle1(openReadWrite(first)), handle2(handle1.ok() ? openReadWrite(second) : -1) {}
    bool ok() const { return handle1.ok() && handle2.ok(); }
    camres_example::FdHandle handle1, handle2;
};

// Nothing is staged here: the service works directly on the named files, so a failed call may
// leave them changed.
int callCopybitRaw(const Service& s, const Args& a, const std::vector<uint8_t>& plain) {
    RawFiles files(a[0], a[1]);
    if (!files.ok()) return kExitFailed;
    HwCopybitParam param{};
    // The plain bytes are laid out as data followed by data2. The second copy runs to the end of
    // plain, so the caller must supply exactly the combined size of the two arrays.
    std::copy(plain.begin(), plain.begin() + sizeof(param.data), param.data);
    std::copy(plain.begin() + sizeof(param.data), plain.end(), param.data2);
    param.handle1 = files.handle1.handle();
    param.handle2 = files.handle2.handle();
    const Return<int32_t> r = s->copybit(param);
    if (!r.isOk()) return reportTransport("copybit", r);
    // What a negative number means is up to the implementation, so it is printed as it is and the
    // exit code stays 0.
    return reportInt32("copybit", r, false);
}

// Sends jpegencode and takes its one answer; kExitOk with *size and *result, or the exit code
// of the failure, said on standard error.
int sendJpegencode(const Service& s, const HwJpegEncoderConfig& config, uint64_t* size, int32_t* result) {
    // A call can succeed in transport without the callback having run. This flag tells that apart
    // from a real answer of size 0 and result 0, which the callers' zeroed variables would
    // otherwise imitate.
    bool answered = false;
    // Capturing by reference works because the callback runs before jpegencode returns.
    const Return<void> r = s->jpegencode(config, [&](uint64_t sz, int32_t res) {
        answered = true;
        *size = sz;
        *result = res;
    });
    if (const int rc = reportTransport("jpegencode", r); rc != kExitOk) return rc;
    if (!answered) {
        std::fprintf(stderr, "hwcall: jpegencode: the service gave no result\n");
        return kExitFailed;
    }
    return kExitOk;
}

// Unlike callJpegencode(), this opens no encoder client and prints the result without judging it:
// once the service has answered, the exit code is 0 even for a negative result.
int callJpegencodeRaw(const Service& s, const Args& a, const std::vector<uint8_t>& plain) {
    RawFiles files(a[0], a[1]);
    if (!files.ok()) return kExitFailed;
    HwJpegEncoderConfig config{};
    std::copy(plain.begin(), plain.end(), config.data);
    config.handle1 = files.handle1.handle();
    config.handle2 = files.handle2.handle();
    uint64_t size = 0;
    int32_t result = 0;
    if (const int rc = sendJpegencode(s, config, &size, &result); rc != kExitOk) return rc;
    std::printf("size %" PRIu64 " result %d\n", size, result);
    return kExitOk;
}

int callCopybit(const Service& s, const Args& a) {
    std::optional<std::vector<uint8_t>> plain;
    // Raw plain bytes are looked for first. Only when none were given are the same arguments read
    // again as picture options, so the two kinds are alternatives.
    if (!takePlainBytes(Args(a.begin() + 2, a.end()), kCopybitPlainBytes, &plain)) return kExitUsage;
    if (plain) return callCopybitRaw(s, a, *plain);
    PictureOptions o;
    // Options are checked before FilePair creates the staged file, so a mistyped command touches
    // no output.
    if (!parsePictureOptions(a, true, &o)) return kExitUsage;
    FilePair files(a[0], a[1]);
    if (!files.ok()) return kExitFailed;
    // Value-initialised, so without options the plain regions go out as zeros.
    HwCopybitParam param{};
    if (o.any) {
        camres_example::CopybitRequest request;
        request.source = o.from;
        request.destination = o.to;
        request.rotation = o.rotation;
        camres_example::pack(request, &param);
        // Must come before the call, with the destination's byte count taken from --to, not from
        // the source.
        if (!sizeOutput(files, camres_example::pictureBytes(o.to))) return kExitFailed;
    }
    param.handle1 = files.input.handle();
    param.handle2 = files.outputHandle.handle();
    const Return<int32_t> r = s->copybit(param);
    // Each return before commit() drops the staged file through FilePair's destructor, leaving an
    // existing destination as it was.
    if (const int rc = reportTransport("copybit", r); rc != kExitOk) return rc;
    const int32_t copied = r;
    if (copied < 0) return reportInt32("copybit", copied, true);
    // The result is printed only after the rename worked, so a number on standard output for
    // success means the destination is in place.
    if (!files.output.commit()) return kExitFailed;
    std::printf("%d\n", copied);
    return kExitOk;
}

int callJpegencode(const Service& s, const Args& a) {
    std::optional<std::vector<uint8_t>> plain;
    if (!takePlainBytes(Args(a.begin() + 2, a.end()), kJpegPlainBytes, &plain)) return kExitUsage;
    if (plain) return callJpegencodeRaw(s, a, *plain);
    PictureOptions o;
    if (!parsePictureOptions(a, false, &o)) return kExitUsage;
    FilePair files(a[0], a[1]);
    if (!files.ok()) return kExitFailed;
    HwJpegEncoderConfig config{};
    if (o.any) {
        struct stat st {};
        if (fstat(files.input.fd(), &st) != 0) {
            std::fprintf(stderr, "hwcall: cannot read the input: %s\n", errnoName(errno).c_str());
            return kExitFailed;
        }
        camres_example::JpegRequest request;
        request.input = o.from;
        // The minimum is taken in 64 bits before narrowing. A plain cast would turn a file of
        // 4294967396 bytes into 100; this gives 4294967295.
        request.inputSize = static_cast<uint32_t>(
            std::min<uint64_t>(static_cast<uint64_t>(st.st_size), UINT32_MAX));
        // Room for any stream of the picture: a JPEG is never larger than its raw pixels plus
        // its headers at these qualities.
        const uint64_t raw = camres_example::pictureBytes(o.from);
        // A raw size of 460800 bytes gives a capacity of 526336. The sum is made in 64 bits and
        // capped so that it can't wrap in the 32-bit field.
        request.outputCapacity = static_cast<uint32_t>(std::min<uint64_t>(raw + 65536, UINT32_MAX));
        request.quality = o.quality;
        camres_example::pack(request, &config);
        // The file is given the same capacity the record announces; the two must stay equal.
        if (!sizeOutput(files, request.outputCapacity)) return kExitFailed;
    }
    config.handle1 = files.input.handle();
    config.handle2 = files.outputHandle.handle();
    // The reference service encodes for an open client of the calling process only: this
    // process's client lives for this one call.
    struct CloseClient {
        const Service& service;
        bool open;
        ~CloseClient() {
            // Asking isOk() marks the status as checked, since HIDL aborts on a failed Return that
            // nobody looked at. A failed close doesn't change the exit code.
            if (open) (void)service->jpegCloseClient().isOk();
        }
    } closeClient{s, false};
    // Without options there is no geometry to open a client with, so jpegencode is sent on its
    // own.
    if (o.any) {
        const Return<int32_t> opened = s->jpegOpenClient(o.from.width, o.from.height);
        // open is still false here and at the negative answer below, so a client that was never
        // opened is not closed.
        if (const int rc = reportTransport("jpegOpenClient", opened); rc != kExitOk) return rc;
        const int32_t answer = opened;
        if (answer < 0) return reportInt32("jpegOpenClient", answer, true);
        if (answer > 0) {
            // The layout's results are 0 or a negative errno: what this one opened, if
            // anything, is unknown, so nothing is encoded on it (and it is closed, in case).
            closeClient.open = true;
            std::fprintf(stderr,
                         "hwcall: jpegOpenClient answered %d, which is no result code of the "
                         "reference service (0, or a negative errno); jpegencode was not sent\n",
                         answer);
            return kExitFailed;
        }
        closeClient.open = true;
    }
    uint64_t size = 0;
    int32_t result = 0;
    if (const int rc = sendJpegencode(s, config, &size, &result); rc != kExitOk) return rc;
    if (result != 0) {
        // Prints only the start of the line; reportInt32 finishes it. A result of -22 with size 0
        // reads "size 0 result -22 EINVAL". Returning here leaves the staged file uncommitted.
        std::printf("size %" PRIu64 " result ", size);
        return reportInt32("jpegencode", result, true);
    }
    // The file holds the stream and then the rest of its capacity: cut it to the stream.
    if (o.any && !sizeOutput(files, size)) return kExitFailed;
    if (!files.output.commit()) return kExitFailed;
    std::printf("size %" PRIu64 " result 0\n", size);
    return kExitOk;
}

const std::map<std::string, Method>& methods() {
    // Built on first use and never destroyed, so the references and iterators handed out stay
    // valid to the end of the process. The map orders the methods by name, which is also their
    // order in the usage text.
    static const auto* table = new std::map<std::string, Method>{
        {"isCopybitSupportedOutFormat",
         {"<format:int32>", "whether copybit can write the format: true or false", 1, 1,
          [](const Service& s, const Args& a) {
              int32_t format = 0;
              if (!parseInt32("format", a[0], &format)) return kExitUsage;
              const Return<bool> r = s->isCopybitSupportedOutFormat(format);
              // The answer is printed only when the call went through. Standard output stays empty
              // on a transport failure, and reportTransport gives the exit code in both cases.
              if (r.isOk()) std::printf("%s\n", static_cast<bool>(r) ? "true" : "false");
              return reportTransport("isCopybitSupportedOutFormat", r);
          }}},
        {"getCopybitDefaultOutFormat",
         {"", "the default output format of copybit", 0, 0,
          [](const Service& s, const Args&) {
              const Return<int32_t> r = s->getCopybitDefaultOutFormat();
              if (!r.isOk()) return reportTransport("getCopybitDefaultOutFormat", r);
              // The value is a format rather than a status, so a negative one is printed as a
              // plain result.
              return reportInt32("getCopybitDefaultOutFormat", r, false);
          }}},
        {"getCopybitOutUsage",
         {"<value:uint32>",
          "the output usage for the value, a set of bits in hex (a negative errno on failure)", 1,
          1,
          [](const Service& s, const Args& a) {
              uint32_t value = 0;
              if (!parseUint32("value", a[0], &value)) return kExitUsage;
              const Return<int32_t> r = s->getCopybitOutUsage(value);
              if (!r.isOk()) return reportTransport("getCopybitOutUsage", r);
              const int32_t usage = r;
              // Negative values are taken out as errnos first, so the hex output lies between 0x0
              // and 0x7fffffff; a usage of 32 prints as 0x20.
              if (usage < 0) return reportInt32("getCopybitOutUsage", usage, true);
              std::printf("0x%" PRIx32 "\n", static_cast<uint32_t>(usage));
              return kExitOk;
          }}},
        {"jpegOpenClient",
         {"<value1:uint32> <value2:uint32>",
          "opens an encoder client for this hwcall process: 0, or a negative errno;\n  the "
          "client belongs to the calling process, so a later hwcall run cannot use or close it",
          2, 2,
          [](const Service& s, const Args& a) {
              uint32_t v1 = 0, v2 = 0;
              // Parsing stops at the first bad value, so one message is printed. callCommand()
              // adds the synopsis when it sees kExitUsage.
              if (!parseUint32("value1", a[0], &v1) || !parseUint32("value2", a[1], &v2))
                  return kExitUsage;
              const Return<int32_t> r = s->jpegOpenClient(v1, v2);
              if (!r.isOk()) return reportTransport("jpegOpenClient", r);
              return reportInt32("jpegOpenClient", r, true);
          }}},
        {"jpegCloseClient",
         {"", "closes this process's encoder client: 0, or a negative errno (-2 ENOENT when it\n"
              "  has none, as for one opened by another hwcall run)", 0, 0,
          [](const Service& s, const Args&) {
              const Return<int32_t> r = s->jpegCloseClient();
              if (!r.isOk()) return reportTransport("jpegCloseClient", r);
              return reportInt32("jpegCloseClient", r, true);
          }}},
        {"copybit",
         {"<source-file> <destination-file> [--from=<fmt>:<w>x<h>[:<stride>] "
          "--to=<fmt>:<w>x<h>[:<stride>] [--rotate=<degrees>] | --plain-hex=<80 hex digits> | "
          "--plain-file=<40-byte file>]",
          "converts the source into the destination (written only on success) and prints the "
          "result;\n  with --from/--to the records carry the reference service's geometry "
          "(fmt: rgba, nv21, i420),\n  without them their plain bytes are zero;\n  "
          "--plain-hex/--plain-file give the plain bytes raw (data, then data2) for any "
          "implementation:\n  both files are then shared read-write as they are, and the "
          "result is printed as a number",
          2, 5, callCopybit}},
        {"jpegencode",
         {"<input-file> <output-file> [--from=<fmt>:<w>x<h>[:<stride>] [--quality=<1..100>] | "
          "--plain-hex=<48 hex digits> | --plain-file=<24-byte file>]",
          "encodes the input into the output (written only on success): size and result;\n  "
          "with --from the record carries the reference service's geometry (fmt: rgba, nv21, "
          "i420),\n  and an encoder client of that size is opened around the call;\n  "
          "--plain-hex/--plain-file give the record's plain bytes raw for any implementation:\n"
          "  both files are then shared read-write as they are, and no client is opened",
          2, 4, callJpegencode}},
        {"notifySyspropsChanged",
         {"", "tells the service that properties changed (it rereads what it caches): notified", 0, 0,
          [](const Service& s, const Args&) {
              const Return<void> r = s->notifySyspropsChanged();
              if (r.isOk()) std::printf("notified\n");
              return reportTransport("notifySyspropsChanged", r);
          }}},
        {"ping",
         {"", "whether the service answers: alive", 0, 0,
          [](const Service& s, const Args&) {
              const Return<void> r = s->ping();
              if (r.isOk()) std::printf("alive\n");
              return reportTransport("ping", r);
          }}},
        {"interfaceChain",
         {"", "the interfaces the service implements, most derived first", 0, 0,
          [](const Service& s, const Args&) {
              const Return<void> r = s->interfaceChain([](const hidl_vec<hidl_string>& chain) {
                  for (const hidl_string& name : chain) std::printf("%s\n", name.c_str());
              });
              return reportTransport("interfaceChain", r);
          }}},
        {"interfaceDescriptor",
         {"", "the most derived interface", 0, 0,
          [](const Service& s, const Args&) {
              const Return<void> r = s->interfaceDescriptor(
                  [](const hidl_string& name) { std::printf("%s\n", name.c_str()); });
              return reportTransport("interfaceDescriptor", r);
          }}},
        {"getHashChain",
         {"", "the hash of each interface of the chain, in hex", 0, 0,
          [](const Service& s, const Args&) {
              using Digest = ::android::hardware::hidl_array<uint8_t, 32>;
              // The nested loop prints each 32-byte digest as 64 hex digits on its own line, in
              // the order of the chain.
              const Return<void> r = s->getHashChain([](const hidl_vec<Digest>& chain) {
                  for (const Digest& digest : chain) {
                      for (size_t i = 0; i < Digest::size(); ++i) std::printf("%02x", digest[i]);
                      std::printf("\n");
                  }
              });
              return reportTransport("getHashChain", r);
          }}},
        {"getDebugInfo",
         {"", "the serving process's pid, address and architecture", 0, 0,
          [](const Service& s, const Args&) {
              const Return<void> r =
                  s->getDebugInfo([](const ::android::hidl::base::V1_0::DebugInfo& info) {
                      std::printf("pid %d ptr 0x%" PRIx64 " arch %d\n", info.pid, info.ptr,
                                  static_cast<int>(info.arch));
                  });
              return reportTransport("getDebugInfo", r);
          }}},
        {"debug",
         {"[option...]", "the service's own debug output, on standard output", 0, 64,
          [](const Service& s, const Args& a) {
              // The service writes to a duplicate of our standard output.
              std::fflush(stdout);
              // Has to outlive the call below, which only borrows its handle.
              const camres_example::FdHandle out(fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0));
              if (!out.ok()) {
                  std::fprintf(stderr, "hwcall: debug: cannot pass standard output: %s\n",
                               errnoName(errno).c_str());
                  return kExitFailed;
              }
              hidl_vec<hidl_string> options(a.size());
              for (size_t i = 0; i < a.size(); ++i) options[i] = a[i];
              return reportTransport("debug", s->debug(hidl_handle(out.handle()), options));
          }}},
    };
    return *table;
}

void printMethodUsage(FILE* to, const std::string& name, const Method& m) {
    std::fprintf(to, "usage: hwcall <instance> %s%s%s\n  %s\n", name.c_str(),
                 m.args[0] != '\0' ? " " : "", m.args, m.what);
}

void printUsage(FILE* to) {
    std::fprintf(
        to,
        "usage: hwcall [--timeout <ms>] [--instance] <instance> <method> [argument...]\n"
        "       hwcall list [--all] [--chain] [--json]\n"
        "       hwcall prune\n"
        "       hwcall prop get <key> [<default>] | prop set <key> <value> | prop list\n"
        "       hwcall record dump [--json] <file>...\n"
        "       hwcall record replay [option...] <file> <instance>\n"
        "       hwcall help [<method> | list | prune | prop | record]\n"
        "Calls one method of an instance of %s\n"
        "in the registry of HWBINDER_RUNTIME_DIR and prints the answer; never waits for an absent "
        "one.\n"
        "--timeout bounds the whole run (default %lld ms, 0 for none).\n"
        "An instance named like a command (list, prune, prop, record, help) is given with --instance.\n"
        "Only registered instances are called, never a passthrough copy loaded into hwcall.\n"
        "Exit status: 0 done, 1 the lookup, the call or the service failed, 2 bad arguments.\n"
        "methods:\n",
        IHwCameraResourceService::descriptor, static_cast<long long>(kDefaultTimeoutMs));
    // The list comes from the table itself, so a new method shows up here without editing the text
    // above.
    for (const auto& [name, m] : methods()) {
        std::fprintf(to, "  %s%s%s\n", name.c_str(), m.args[0] != '\0' ? " " : "", m.args);
    }
}

int helpCommand(const Args& a) {
    if (a.empty()) {
        printUsage(stdout);
        return kExitOk;
    }
    // Command names are matched before the method table. Each test also asks for exactly one word,
    // so "help list extra" falls through to the error about too many words.
    if (a.size() == 1 && a[0] == "list") {
        printListUsage(stdout);
        return kExitOk;
    }
    if (a.size() == 1 && a[0] == "prune") {
        printPruneUsage(stdout);
        return kExitOk;
    }
    if (a.size() == 1 && a[0] == "prop") return propCommand({"--help"});
    if (a.size() == 1 && a[0] == "record") {
        printRecordUsage(stdout);
        return kExitOk;
    }
    if (a.size() > 1) {
        std::fprintf(stderr, "hwcall: help takes one method name (or list), not %zu words\n",
                     a.size());
        printUsage(stderr);
        return kExitUsage;
    }
    // Help asked for goes to standard output with exit code 0; help shown because of a mistake
    // goes to standard error with kExitUsage.
    const auto it = methods().find(a[0]);
    if (it == methods().end()) {
        std::fprintf(stderr, "hwcall: help: no method \"%s\"\n", a[0].c_str());
        printUsage(stderr);
        return kExitUsage;
    }
    printMethodUsage(stdout, it->first, it->second);
    return kExitOk;
}

// Checks run from cheapest to dearest: method name, argument count and instance name are settled
// before any lookup, so a mistyped command never reaches a service.
int callCommand(const std::string& instance, const std::string& methodName, const Args& args) {
    const auto it = methods().find(methodName);
    if (it == methods().end()) {
        std::fprintf(stderr, "hwcall: unknown method \"%s\"\n", methodName.c_str());
        printUsage(stderr);
        return kExitUsage;
    }
    const Method& m = it->second;
    // debug is left out because its arguments belong to the service, which may have a --help of
    // its own.
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h") && methodName != "debug") {
        printMethodUsage(stdout, methodName, m);
        return kExitOk;
    }
    if (args.size() < m.minArgs || args.size() > m.maxArgs) {
        // copybit with one argument prints "takes 2 arguments, not 1", and with six "takes at most
        // 5 arguments, not 6". Methods with a fixed count use the first form in both directions.
        if (args.size() < m.minArgs || m.minArgs == m.maxArgs) {
            std::fprintf(stderr, "hwcall: %s takes %zu argument%s, not %zu\n", methodName.c_str(),
                         m.minArgs, m.minArgs == 1 ? "" : "s", args.size());
        } else {
            std::fprintf(stderr, "hwcall: %s takes at most %zu arguments, not %zu\n",
                         methodName.c_str(), m.maxArgs, args.size());
        }
        printMethodUsage(stderr, methodName, m);
        return kExitUsage;
    }
    if (!::android::hardware::details::isValidInstanceName(instance)) {
        std::fprintf(stderr,
                     "hwcall: \"%s\" is not an instance name (one path component, not . or ..)\n",
                     instance.c_str());
        return kExitUsage;
    }
    // A tool must not hang on a service that stopped answering: its call is bounded unless
    // the environment sets a bound of its own (an empty or bad value sets none).
    if (hwhost::settings().callTimeoutMs == std::nullopt) {
        hwhost::Settings s = hwhost::settings();
        s.callTimeoutMs = 10000;
        hwhost::setSettings(s);
    }
    // A tool reaches services, never a copy of an implementation loaded into itself: a copy
    // would answer for an instance that no process serves. So its lookup is the registry's
    // alone, whatever the manifest declares.
    const std::string manifest = hwhost::settings().manifestPath;
    const bool declaredPassthrough =
        hwhost::declaredTransport(IHwCameraResourceService::descriptor, instance) ==
        hwhost::DeclaredTransport::kPassthrough;
    {
        hwhost::Settings s = hwhost::settings();
        s.manifestPath.clear();
        s.passthroughPath.clear();
        s.passthroughFallback = false;
        hwhost::setSettings(s);
    }
    // No waiting: a tool answers at once for an instance that is not there.
    const Service service = IHwCameraResourceService::tryGetService(instance);
    // The declaration matters only when the lookup found nothing. An instance declared passthrough
    // that is nevertheless registered is called like the others.
    if (service == nullptr && declaredPassthrough) {
        std::fprintf(stderr,
                     "hwcall: instance \"%s\" of %s is declared passthrough in %s (HWBINDER_MANIFEST) "
                     "and not registered: it runs inside its clients' processes, and hwcall calls "
                     "only registered services\n",
                     instance.c_str(), IHwCameraResourceService::descriptor, manifest.c_str());
        return kExitFailed;
    }
    if (service == nullptr) {
        const std::string dir = hwhost::usableRuntimeDir();  // says why on stderr when refused
        // An empty directory name means the registry itself can't be used, which is a different
        // message from an instance missing in a usable registry.
        if (dir.empty()) {
            std::fprintf(stderr, "hwcall: no registry to look up \"%s\" in\n", instance.c_str());
        } else {
            std::fprintf(
                stderr, "hwcall: %s\n",
                hwhost::explainLookupFailure(dir, IHwCameraResourceService::descriptor, instance)
                    .c_str());
        }
        return kExitFailed;
    }
    const int rc = m.call(service, args);
    // The method has already said which argument was bad; this adds the synopsis, so methods
    // needn't print it themselves.
    if (rc == kExitUsage) printMethodUsage(stderr, methodName, m);
    return rc;
}

int run(int argc, char** argv) {
    Args a(argv + 1, argv + argc);
    int64_t timeoutMs = kDefaultTimeoutMs;
    // Recognised only as the first word. Anywhere later it would be an argument of the command or
    // method.
    if (!a.empty() && a[0] == "--timeout") {
        // The upper limit is one day, 86400000 ms. A missing value is reported separately because
        // parseNumber, which prints the message for a bad one, is not reached then.
        if (a.size() < 2 || !parseNumber("--timeout", a[1], 0, 24LL * 3600 * 1000, &timeoutMs)) {
            if (a.size() < 2)
                std::fprintf(stderr, "hwcall: --timeout needs a number of milliseconds\n");
            return kExitUsage;
        }
        a.erase(a.begin(), a.begin() + 2);
    }
    if (a.empty()) {
        printUsage(stderr);
        return kExitUsage;
    }
    // Handled before the watchdog starts, since help only prints text.
    if (a[0] == "--help" || a[0] == "-h" || a[0] == "help")
        return helpCommand(Args(a.begin() + 1, a.end()));
    // A recording's replay has a bound per call; dumping a long one takes what it takes.
    if (a[0] == "record") {
        std::vector<char*> rest;
        // Finds the word after "record" in argv, whether or not --timeout was removed from a. For
        // "hwcall --timeout 500 record dump f", argc is 6 and a has 3 words, so i starts at 4,
        // which is "dump". With nothing after the command the loop doesn't run.
        for (int i = argc - static_cast<int>(a.size()) + 1; i < argc; ++i) rest.push_back(argv[i]);
        return recordCommand(static_cast<int>(rest.size()), rest.data());
    }
    // From here on a thread may be running, so every path must return to main(), which stops it.
    startWatchdog(timeoutMs);
    if (a[0] == "prune") return pruneCommand(Args(a.begin() + 1, a.end()));
    // Tested before list and prop, so "--instance list ping" reaches an instance that is called
    // list. The words after the method are passed on untouched.
    if (a[0] == "--instance") {
        if (a.size() < 3) {
            std::fprintf(stderr, "hwcall: --instance needs an instance name and a method\n");
            printUsage(stderr);
            return kExitUsage;
        }
        return callCommand(a[1], a[2], Args(a.begin() + 3, a.end()));
    }
    if (a[0] == "list") {
        std::vector<char*> rest;
        // Same arithmetic as for record: in "hwcall list --json", argc is 3 and a has 2 words, so
        // i starts at 2, "--json".
        for (int i = argc - static_cast<int>(a.size()) + 1; i < argc; ++i) rest.push_back(argv[i]);
        return listCommand(static_cast<int>(rest.size()), rest.data());
    }
    if (a[0] == "prop") return propCommand(Args(a.begin() + 1, a.end()));
    // A lone "-" is not an option; it goes on as an instance name and is left to the check in
    // callCommand().
    if (a[0].size() > 1 && a[0][0] == '-') {
        std::fprintf(stderr, "hwcall: unknown option \"%s\"\n", a[0].c_str());
        printUsage(stderr);
        return kExitUsage;
    }
    if (a.size() < 2) {
        std::fprintf(stderr, "hwcall: no method given for instance \"%s\"\n", a[0].c_str());
        printUsage(stderr);
        return kExitUsage;
    }
    // What is left is an instance followed by a method, so an instance named like one of the
    // commands above never gets here without --instance.
    return callCommand(a[0], a[1], Args(a.begin() + 2, a.end()));
}

}  // namespace
}  // namespace hwcall

int main(int argc, char** argv) {
    // By the time run() returns, its local objects are gone, so uncommitted output files have been
    // removed before the watchdog is stopped.
    const int rc = hwcall::run(argc, argv);
    std::fflush(stdout);
    // Joins the thread before static destruction, where a still joinable thread in the global
    // watchdog would terminate the process and lose rc.
    hwcall::stopWatchdog();
    return rc;
}
