// camres_client: the demo's client. Makes a test picture, converts it with copybit, encodes
// it to a JPEG file with jpegencode, calls every other method, and prints a table of what
// each answered; the exit status is 1 if any answer was not the one expected.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vendor/velto/hardware/camera/camResource/1.0/IHwCameraResourceService.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "ExampleRecordLayout.h"
#include "MemfdHandle.h"
#include "TestPicture.h"

using ::android::sp;
using ::android::hardware::hidl_handle;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::Return;
using ::vendor::velto::hardware::camera::camResource::V1_0::IHwCameraResourceService;
namespace ex = camres_example;

namespace {

// All pictures in the demo derive from this size. As RGBA it takes 640 * 480 * 4 = 1228800 bytes.
constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr int32_t kFormatYv12 = 0x32315659;  // a real format this service does not write

// Raised only by row(); main() turns it into the closing message and the exit status.
int gUnexpected = 0;

// Each check passes through here, so a new one must call row() to count towards the exit status.
// The widths are minimums: longer text is printed whole and pushes the later columns right.
void row(const std::string& method, const std::string& args, const std::string& result,
         bool asExpected) {
    std::printf("%-28s %-50s %-36s %s\n", method.c_str(), args.c_str(), result.c_str(),
                asExpected ? "ok" : "UNEXPECTED");
    if (!asExpected) ++gUnexpected;
}

std::string codeText(int32_t code) {
    return std::to_string(code) + " (" + ex::resultName(code) + ")";
}

// A transport failure is never the answer expected.
template <typename T>
bool get(const Return<T>& ret, T* value, std::string* text) {
    // The status is tested before the value is taken out, because converting a failed Return to
    // its value aborts the process. On failure *value keeps what it held, so callers must test the
    // returned bool first.
    if (!ret.isOk()) {
        *text = "transport: " + ret.description();
        return false;
    }
    *value = ret;
    return true;
}

std::string describe(const ex::Picture& p) {
    return std::string(ex::formatName(p.format)) + " " + std::to_string(p.width) + "x" +
           std::to_string(p.height);
}

// A memfd of `bytes` bytes of zeros: a destination sized for its picture.
ex::FdHandle sizedMemfd(const char* name, uint64_t bytes) {
    // ftruncate grows the empty file with zeros. If it fails, h closes its descriptor on leaving
    // and the caller sees an empty handle whose ok() is false.
    ex::FdHandle h(memfd_create(name, MFD_CLOEXEC));
    if (h.ok() && ftruncate(h.fd(), static_cast<off_t>(bytes)) != 0) return ex::FdHandle();
    return h;
}

// Runs one copybit call and prints its row. The row passes only if the transport worked and the
// code equals `expected`, so refusals are tested in the same way as successes.
void copybitRow(const sp<IHwCameraResourceService>& s, const ex::FdHandle& src,
                const ex::FdHandle& dst, const ex::CopybitRequest& r, int32_t expected,
                const std::string& note) {
    vendor::velto::hardware::camera::camResource::V1_0::HwCopybitParam param{};
    ex::pack(r, &param);
    // These fields borrow the native handles; src and dst keep ownership and must stay alive until
    // the call returns.
    param.handle1 = src.handle();
    param.handle2 = dst.handle();
    int32_t rc = 0;
    std::string text;
    const bool ok = get(s->copybit(param), &rc, &text);
    if (ok) text = codeText(rc);
    std::string args = describe(r.source) + " -> " + describe(r.destination);
    if (r.rotation != 0) args += " rot " + std::to_string(r.rotation);
    if (!note.empty()) args += " " + note;
    row("copybit", args, text, ok && rc == expected);
}

struct Encoded {
    // Starts false, so a result returned before the service was called, as when no temporary file
    // could be made, fails every check in main().
    bool transportOk = false;
    uint64_t size = 0;
    int32_t result = 0;
    std::string text;
};

Encoded encode(const sp<IHwCameraResourceService>& s, const ex::FdHandle& in,
               const ex::FdHandle& out, const ex::JpegRequest& r) {
    vendor::velto::hardware::camera::camResource::V1_0::HwJpegEncoderConfig config{};
    ex::pack(r, &config);
    config.handle1 = in.handle();
    config.handle2 = out.handle();
    Encoded e;
    // The lambda may capture `e` by reference because the callback runs before jpegencode returns.
    // If the transport fails, size and result can still hold their initial zeros, so transportOk
    // has to be tested before either is used.
    const Return<void> ret = s->jpegencode(config, [&](uint64_t size, int32_t result) {
        e.size = size;
        e.result = result;
    });
    e.transportOk = ret.isOk();
    e.text = e.transportOk ? "size " + std::to_string(e.size) + ", " + codeText(e.result)
                           : "transport: " + ret.description();
    return e;
}

bool writeFile(const std::string& path, const std::string& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    // Only the comparison is stored here, so that the file is closed after a short write too.
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose stands first in the condition so that it always runs. It also flushes buffered bytes,
    // so its failure means the file is incomplete even if fwrite accepted everything.
    return std::fclose(f) == 0 && ok;
}

// Encodes into a temporary file beside `path` and renames it to `path` only when the service
// reports success, so a failed call never leaves a partial JPEG under the final name.
Encoded encodeToFile(const sp<IHwCameraResourceService>& s, const ex::FdHandle& in,
                     const ex::JpegRequest& r, const std::string& path) {
    // The temporary name is in the same directory as `path`, which keeps both on one file system;
    // rename() cannot move a file across two.
    std::string tmpl = path + ".XXXXXX";
    // mkostemp replaces the X characters inside tmpl itself, so from here on tmpl holds the real
    // name that rename and unlink need. `out` owns the descriptor and closes it on each return.
    const ex::FdHandle out(mkostemp(tmpl.data(), O_CLOEXEC));
    if (!out.ok()) {
        Encoded e;
        e.text = std::string("cannot make a temporary file: ") + std::strerror(errno);
        return e;
    }
    Encoded e = encode(s, in, out, r);
    // The && chain fixes the order: the file is cut to the reported size, flushed to storage, and
    // only then given its final name. The first step that fails stops the rest, so `path` is not
    // replaced.
    const bool good = e.transportOk && e.result == ex::kOk &&
                      ftruncate(out.fd(), static_cast<off_t>(e.size)) == 0 &&
                      fsync(out.fd()) == 0 && rename(tmpl.c_str(), path.c_str()) == 0;
    if (!good) {
        unlink(tmpl.c_str());
        // Only a success reported by the service is turned into an I/O error. A refusal such as
        // kNoClient keeps its own code, because main() compares it with the expected one.
        if (e.transportOk && e.result == ex::kOk) {
            e.result = ex::kIoError;
            e.text += ", but the file could not be kept";
        }
    }
    return e;
}

}  // namespace

int main(int argc, char** argv) {
    // Help that was asked for goes to stdout with status 0; wrong usage prints the same text to
    // stderr with status 2, which keeps it apart from the 1 used for failed checks.
    const bool help =
        argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0);
    // The argc tests come before argv[1][0], so argv[1] is read only when it exists. An instance
    // name cannot start with a dash.
    if (help || argc < 2 || argc > 3 || argv[1][0] == '-') {
        std::fprintf(help ? stdout : stderr,
                     "usage: %s <instance> [<output-dir>]\n"
                     "Writes source.ppm and picture.jpg to <output-dir> (default: ., created if\n"
                     "missing).\n",
                     argv[0]);
        return help ? 0 : 2;
    }
    // Trailing slashes are dropped because file names are joined with "/" below: "out//" becomes
    // "out", while a lone "/" is kept.
    std::string outDir = argc == 3 ? argv[2] : ".";
    while (outDir.size() > 1 && outDir.back() == '/') outDir.pop_back();
    // Checked before the service is asked for anything: a bad directory is the user's mistake.
    std::error_code ec;
    // A directory that already exists is not an error; the is_directory test then confirms that
    // files can be placed under the path.
    std::filesystem::create_directories(outDir, ec);
    if (ec || !std::filesystem::is_directory(outDir, ec)) {
        std::fprintf(stderr, "camres_client: cannot use %s as the output directory: %s\n",
                     outDir.c_str(), ec ? ec.message().c_str() : "not a directory");
        return 1;
    }
    const sp<IHwCameraResourceService> s = IHwCameraResourceService::getService(argv[1]);
    if (s == nullptr) {
        // The usual cause: the service registered under another HWBINDER_RUNTIME_DIR.
        const char* dir = std::getenv("HWBINDER_RUNTIME_DIR");
        const std::string where =
            dir != nullptr && *dir != '\0'
                ? std::string("the runtime directory ") + dir + " (HWBINDER_RUNTIME_DIR)"
                : std::string("the default runtime directory");
        std::fprintf(stderr,
                     "camres_client: no service %s/%s appeared in %s within "
                     "HWBINDER_GETSERVICE_TIMEOUT_MS; a service started with another "
                     "HWBINDER_RUNTIME_DIR registers elsewhere\n",
                     IHwCameraResourceService::descriptor, argv[1], where.c_str());
        return 1;
    }
    std::printf("connected to %s/%s (%s)\n\n", IHwCameraResourceService::descriptor, argv[1],
                s->isRemote() ? "remote" : "in process");
    std::printf("%-28s %-50s %-36s %s\n", "method", "arguments", "result", "check");

    // Shared by the rows below: get() fills it when the transport fails, otherwise the caller sets
    // it from the answer.
    std::string text;
    int32_t format = -1;
    bool ok = get(s->getCopybitDefaultOutFormat(), &format, &text);
    if (ok) text = std::to_string(format) + " (" + ex::formatName(format) + ")";
    row("getCopybitDefaultOutFormat", "", text, ok && format == ex::kFormatNv21);

    // The expected answer comes from the shared isSupportedFormat(), so the loop checks accepted
    // formats as well as one that must be refused.
    for (const int32_t f : {ex::kFormatRgba8888, ex::kFormatNv21, ex::kFormatI420, kFormatYv12}) {
        bool supported = false;
        ok = get(s->isCopybitSupportedOutFormat(f), &supported, &text);
        if (ok) text = supported ? "true" : "false";
        row("isCopybitSupportedOutFormat", std::to_string(f) + " (" + ex::formatName(f) + ")", text,
            ok && supported == ex::isSupportedFormat(f));
    }
    for (const int32_t f : {ex::kFormatNv21, kFormatYv12}) {
        int32_t usage = 0;
        ok = get(s->getCopybitOutUsage(static_cast<uint32_t>(f)), &usage, &text);
        if (ok) {
            // The longest text is "0x", eight digits and the terminator, 11 bytes in all.
            char hex[16];
            std::snprintf(hex, sizeof hex, "0x%x", static_cast<unsigned>(usage));
            // A negative value is an error code and is shown by name; anything else is a usage
            // mask and is shown in hex.
            text = usage >= 0 ? hex : codeText(usage);
        }
        row("getCopybitOutUsage", std::to_string(f) + " (" + ex::formatName(f) + ")", text,
            ok && usage == (ex::isSupportedFormat(f) ? ex::kUsageCpuReadWriteOften
                                                     : ex::kUnsupportedFormat));
    }

    // The sample picture, kept as a PPM beside the JPEG so the two can be compared by eye.
    const std::vector<uint8_t> rgba = ex::gradientRgba(kWidth, kHeight);
    const std::string ppmPath = outDir + "/source.ppm";
    if (!writeFile(ppmPath, ex::toPpm(rgba, kWidth, kHeight))) {
        std::fprintf(stderr, "camres_client: cannot write %s: %s\n", ppmPath.c_str(),
                     std::strerror(errno));
        return 1;
    }
    const ex::Picture rgbaPic{ex::kFormatRgba8888, kWidth, kHeight, 0, 0};
    const ex::Picture nv21Pic{ex::kFormatNv21, kWidth, kHeight, 0, 0};
    // Width and height are halved and swapped, giving 240x320, to fit the 90 degree turn below:
    // the source is scaled to 320x240 and then rotated.
    const ex::Picture smallI420{ex::kFormatI420, kHeight / 2, kWidth / 2, 0, 0};
    const ex::FdHandle src = ex::FdHandle::memfd("camres-src", rgba);
    // Starts as zeros and is filled by the first copybit call. That picture is then the source of
    // the scaled turn and the input of the JPEG calls, so the first conversion must stay ahead of
    // them.
    const ex::FdHandle nv21 = sizedMemfd("camres-nv21", ex::pictureBytes(nv21Pic));
    const ex::FdHandle small = sizedMemfd("camres-small", ex::pictureBytes(smallI420));
    // Holds 614400 of the 1228800 bytes that the request describes, so the size check must refuse
    // it.
    const ex::FdHandle shortSrc = ex::FdHandle::memfd(
        "camres-short", std::vector<uint8_t>(rgba.begin(), rgba.begin() + rgba.size() / 2));
    if (!src.ok() || !nv21.ok() || !small.ok() || !shortSrc.ok()) {
        std::fprintf(stderr, "camres_client: cannot make memory files\n");
        return 1;
    }
    ex::CopybitRequest convert;
    convert.source = rgbaPic;
    convert.destination = nv21Pic;
    copybitRow(s, src, nv21, convert, ex::kOk, "");
    // Copies of `convert` keep the fields that are not set again, so each variant shows just what
    // differs.
    ex::CopybitRequest turn = convert;
    turn.source = nv21Pic;
    turn.destination = smallI420;
    turn.rotation = 90;
    copybitRow(s, nv21, small, turn, ex::kOk, "(scaled)");
    // This call and the next name nv21 as destination but are expected to fail before writing,
    // which leaves the converted picture in place for the encoder.
    copybitRow(s, shortSrc, nv21, convert, ex::kSourceTooSmall, "(half a source)");
    ex::CopybitRequest yv12 = convert;
    yv12.destination.format = kFormatYv12;
    copybitRow(s, src, nv21, yv12, ex::kUnsupportedFormat, "");

    ex::JpegRequest jpeg;
    jpeg.input = nv21Pic;
    jpeg.inputSize = static_cast<uint32_t>(ex::pictureBytes(nv21Pic));
    jpeg.outputCapacity = jpeg.inputSize * 2 + 4096;
    jpeg.quality = 90;
    const std::string jpegPath = outDir + "/picture.jpg";
    const std::string jpegArgs = "NV21 640x480 q90";
    // Runs before jpegOpenClient on purpose, to see the refusal. The temporary file is removed,
    // and a picture.jpg from an earlier run stays as it was.
    Encoded e = encodeToFile(s, nv21, jpeg, jpegPath);
    row("jpegencode", jpegArgs + " (no client open)", e.text,
        e.transportOk && e.result == ex::kNoClient);

    int32_t rc = 0;
    ok = get(s->jpegOpenClient(kWidth, kHeight), &rc, &text);
    if (ok) text = codeText(rc);
    row("jpegOpenClient", "640, 480", text, ok && rc == ex::kOk);

    e = encodeToFile(s, nv21, jpeg, jpegPath);
    row("jpegencode", jpegArgs + " -> picture.jpg", e.text,
        e.transportOk && e.result == ex::kOk && e.size > 0);
    // Saved now because `e` is overwritten by the next encode, which is meant to fail.
    const bool jpegWritten = e.transportOk && e.result == ex::kOk;
    ex::JpegRequest tight = jpeg;
    // Far too little for a 640x480 picture, so the service must answer kDestinationTooSmall with
    // size 0, and too-small.jpg should not appear.
    tight.outputCapacity = 100;
    e = encodeToFile(s, nv21, tight, outDir + "/too-small.jpg");
    row("jpegencode", jpegArgs + " capacity 100", e.text,
        e.transportOk && e.result == ex::kDestinationTooSmall && e.size == 0);

    ok = get(s->jpegCloseClient(), &rc, &text);
    if (ok) text = codeText(rc);
    row("jpegCloseClient", "", text, ok && rc == ex::kOk);
    // The first close matched the single open, so a second one has no client left and must be
    // refused.
    ok = get(s->jpegCloseClient(), &rc, &text);
    if (ok) text = codeText(rc);
    row("jpegCloseClient", "(again)", text, ok && rc == ex::kNoClient);

    const ex::FdHandle dump = ex::FdHandle::memfd("camres-debug");
    const Return<void> dumped = s->debug(hidl_handle(dump.handle()), hidl_vec<hidl_string>());
    // contents() reads from offset 0 with its own position, so it does not matter where the
    // service's writes left the file offset.
    const std::vector<uint8_t> dumpBytes = dump.contents();
    row("debug", "memory file",
        dumped.isOk() ? std::to_string(dumpBytes.size()) + " bytes"
                      : "transport: " + dumped.description(),
        dumped.isOk() && !dumpBytes.empty());
    // The bytes carry no terminator, so they are copied into a string before being printed with
    // %s.
    std::printf("\n--- the service's state dump:\n%s",
                std::string(dumpBytes.begin(), dumpBytes.end()).c_str());

    std::printf("\nsource picture: %s\n", ppmPath.c_str());
    if (jpegWritten) std::printf("jpeg: %s\n", jpegPath.c_str());
    std::printf("%s\n", gUnexpected == 0 ? "every answer as expected"
                                         : "some answers were not as expected");
    return gUnexpected == 0 ? 0 : 1;
}
