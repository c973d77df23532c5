// A team's semantic cases: read from a case file (refused whole, with its line, before anything
// runs) and run against the subject.
#include <fcntl.h>
#include <sys/stat.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "Json.h"
#include "Subjects.h"

namespace camres_testkit {

using ::vendor::velto::hardware::camera::camResource::V1_0::HwCopybitParam;
using ::vendor::velto::hardware::camera::camResource::V1_0::HwJpegEncoderConfig;

namespace {

// A case file and each input or expected file it names: far above any test picture, far below
// what would exhaust memory.
constexpr off_t kMaxFileBytes = 256 << 20;
// Has to equal the sizes of data and data2 together: runCase copies that many bytes out of
// Case::plain without checking its length again. In the case file this is 80 hex digits.
constexpr size_t kCopybitPlainBytes = 40;  // data (24) then data2 (16)
// Has to equal the size of HwJpegEncoderConfig's data for the same reason; 48 hex digits in the
// case file.
constexpr size_t kJpegPlainBytes = 24;

// The count is of values in a case's "args" member, not of the interface method's parameters.
// copybit and jpegencode have 0 because their record is built from "plain" and the two handles.
struct MethodInfo {
    const char* name;
    size_t args;
};
// runCase picks its call by comparing these same names, and its last branch takes whatever is left
// as jpegencode. A method added here therefore needs a branch of its own there.
const MethodInfo kMethods[] = {
    {"isCopybitSupportedOutFormat", 1}, {"getCopybitDefaultOutFormat", 0}, {"getCopybitOutUsage", 1},
    {"jpegencode", 0}, {"copybit", 0}, {"jpegOpenClient", 2}, {"jpegCloseClient", 0},
};

// Exact, case-sensitive match; null for a name not in the table, which parseCase reports as an
// unknown method.
const MethodInfo* methodInfo(const std::string& name) {
    for (const MethodInfo& m : kMethods) {
        if (name == m.name) return &m;
    }
    return nullptr;
}

// Used for the case file itself and for each file it names. Opening with O_NONBLOCK lets a FIFO
// open at once, so that the type check after it can refuse it.
bool readWholeFile(const std::string& path, std::vector<uint8_t>* out, std::string* why) {
    // Only regular files: a FIFO or a device named by a case file must not hang or flood the kit.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *why = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    // Checks the open descriptor rather than the path, so the file examined is the very one that
    // is read.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        *why = path + " is not a regular file";
        return false;
    }
    // The limit is inclusive: a file of exactly 268435456 bytes is accepted. The check comes
    // before the resize so that an oversized file never causes the allocation.
    if (st.st_size > kMaxFileBytes) {
        close(fd);
        *why = path + " is larger than " + std::to_string(kMaxFileBytes) + " bytes";
        return false;
    }
    out->resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < out->size()) {
        const ssize_t n = pread(fd, out->data() + done, out->size() - done, static_cast<off_t>(done));
        // An interrupted read is retried at the same offset, since done has not moved.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    close(fd);
    // If the file shrank after fstat, the loop stops at its new end and this drops the zero bytes
    // that were never filled.
    out->resize(done);
    return true;
}

// Turns the parsed JSON into Case values. Each reader checks a value's kind before using it,
// writes through its out pointer and returns false after recording one message through fail(), so
// the first problem stops the whole parse. Named files are read during parsing, which is why a
// missing one is reported before any test runs.
class CaseParser {
  public:
    CaseParser(std::string file, std::string dir) : mFile(std::move(file)), mDir(std::move(dir)) {}

    // Returns false in every case, so a reader can record the message and leave in one statement.
    // The line passed in should be that of the offending value, or of the enclosing object when a
    // member is absent.
    bool fail(size_t line, const std::string& why) {
        mError = mFile + ":" + std::to_string(line) + ": " + why;
        return false;
    }
    const std::string& error() const { return mError; }

    // Cases are appended one at a time, so after a failure the vector still holds those parsed
    // before the bad one; callers must not use it then. An empty "cases" array is accepted.
    bool parseAll(const JsonValue& doc, std::vector<Case>* cases) {
        if (doc.kind != JsonValue::Kind::kObject) return fail(doc.line, "the document must be an object");
        if (!onlyKeys(doc, {"version", "cases"})) return false;
        const JsonValue* version = doc.find("version");
        if (version == nullptr || version->kind != JsonValue::Kind::kNumber || version->integer != 1)
            return fail(version != nullptr ? version->line : doc.line, "\"version\" must be 1");
        const JsonValue* list = doc.find("cases");
        if (list == nullptr || list->kind != JsonValue::Kind::kArray)
            return fail(list != nullptr ? list->line : doc.line, "\"cases\" must be an array");
        for (const JsonValue& item : list->items) {
            Case c;
            if (!parseCase(item, &c)) return false;
            cases->push_back(std::move(c));
        }
        return true;
    }

  private:
    // Refuses members outside the list, so a misspelt "tolerance" is an error instead of a
    // silently stricter comparison. The caller must already know that obj is an object.
    bool onlyKeys(const JsonValue& obj, std::initializer_list<const char*> keys) {
        for (const auto& m : obj.members) {
            bool known = false;
            for (const char* k : keys) known = known || m.first == k;
            if (!known) return fail(m.second.line, "unknown member \"" + m.first + "\"");
        }
        return true;
    }

    // Reads a whole number within lo..hi, both ends included. true and false count as 1 and 0, so
    // a case for isCopybitSupportedOutFormat can give "result": true; runCase turns that method's
    // answer into 1 or 0 to match.
    bool integer(const JsonValue& v, int64_t lo, int64_t hi, const char* what, int64_t* out) {
        int64_t x = 0;
        if (v.kind == JsonValue::Kind::kBool) {
            x = v.boolean ? 1 : 0;
        } else if (v.kind == JsonValue::Kind::kNumber) {
            x = v.integer;
        } else {
            return fail(v.line, std::string(what) + " must be a number");
        }
        if (x < lo || x > hi)
            return fail(v.line, std::string(what) + " " + std::to_string(x) + " is outside " +
                                    std::to_string(lo) + ".." + std::to_string(hi));
        *out = x;
        return true;
    }

    // Decodes exactly `bytes` bytes. The exact length matters beyond the message: it is what keeps
    // runCase's copies out of Case::plain within bounds.
    bool hex(const JsonValue& v, size_t bytes, std::vector<uint8_t>* out) {
        if (v.kind != JsonValue::Kind::kString) return fail(v.line, "\"plain\" must be a hex string");
        // An odd digit count is shown as a half byte: 79 digits give 79 / 2 = 39 and a remainder,
        // reported as "39.5 bytes".
        if (v.text.size() != bytes * 2)
            return fail(v.line, "\"plain\" has " + std::to_string(v.text.size() / 2) + (v.text.size() % 2 ? ".5" : "") +
                                    " bytes; this method's record has " + std::to_string(bytes));
        out->clear();
        for (size_t i = 0; i < v.text.size(); i += 2) {
            int b = 0;
            for (size_t j = i; j < i + 2; ++j) {
                const char c = v.text[j];
                // The first digit moves to the high half when the second arrives: "a3" gives 10,
                // then 10 * 16 + 3 = 163.
                b <<= 4;
                if (c >= '0' && c <= '9') b |= c - '0';
                else if (c >= 'a' && c <= 'f') b |= c - 'a' + 10;
                else if (c >= 'A' && c <= 'F') b |= c - 'A' + 10;
                else return fail(v.line, std::string("\"plain\" holds '") + c + "', not a hex digit");
            }
            out->push_back(static_cast<uint8_t>(b));
        }
        return true;
    }

    // Reads the named file into *out. A relative name is taken from the case file's directory, not
    // the working directory, so a case file and its pictures can be moved together and run from
    // anywhere.
    bool file(const JsonValue& v, std::vector<uint8_t>* out) {
        if (v.kind != JsonValue::Kind::kString || v.text.empty())
            return fail(v.line, "\"file\" must be a file name");
        const std::string path = v.text[0] == '/' ? v.text : mDir + "/" + v.text;
        std::string why;
        if (!readWholeFile(path, out, &why)) return fail(v.line, why);
        return true;
    }

    // Reads one handle. null means the record carries no handle, and leaving the member out has
    // the same effect because parseCase then never calls this. An empty object is different: the
    // handle is present and its file holds zero bytes.
    bool input(const JsonValue& v, bool* present, std::vector<uint8_t>* bytes, size_t* extra) {
        if (v.kind == JsonValue::Kind::kNull) {
            *present = false;
            return true;
        }
        if (v.kind != JsonValue::Kind::kObject)
            return fail(v.line, "a handle must be null or an object with \"file\" and/or \"size\"");
        if (!onlyKeys(v, {"file", "size"})) return false;
        *present = true;
        // "file" is read before "size" because the padding is worked out from the number of bytes
        // loaded.
        if (const JsonValue* f = v.find("file")) {
            if (!file(*f, bytes)) return false;
        }
        // "size" is the total, not an addition: a 100-byte file with "size" 160 gives *extra = 60.
        // Without "file" the whole size is zero fill, the usual way to describe an output buffer.
        if (const JsonValue* s = v.find("size")) {
            int64_t size = 0;
            if (!integer(*s, 0, kMaxFileBytes, "\"size\"", &size)) return false;
            if (static_cast<size_t>(size) < bytes->size())
                return fail(s->line, "\"size\" " + std::to_string(size) + " is smaller than the file's " +
                                         std::to_string(bytes->size()) + " bytes");
            *extra = static_cast<size_t>(size) - bytes->size();
        }
        return true;
    }

    // Reads one entry of "expect". The three kinds of expectation are counted in `kinds` as they
    // are met and must come to exactly one, because "file" and "jpeg" share out->bytes and
    // compareOutput follows only one kind.
    bool expectation(const JsonValue& v, ExpectedOutput* out) {
        out->line = v.line;
        if (v.kind != JsonValue::Kind::kObject) return fail(v.line, "an expectation must be an object");
        if (!onlyKeys(v, {"handle", "file", "sha256", "jpeg", "tolerance"})) return false;
        const JsonValue* h = v.find("handle");
        int64_t handle = 0;
        if (h == nullptr) return fail(v.line, "an expectation needs \"handle\" (1 or 2)");
        if (!integer(*h, 1, 2, "\"handle\"", &handle)) return false;
        out->handle = static_cast<int>(handle);
        int kinds = 0;
        if (const JsonValue* f = v.find("file")) {
            ++kinds;
            if (!file(*f, &out->bytes)) return false;
        }
        if (const JsonValue* d = v.find("sha256")) {
            ++kinds;
            // Upper case is refused because compareOutput compares digests as text.
            if (d->kind != JsonValue::Kind::kString || d->text.size() != 64 ||
                d->text.find_first_not_of("0123456789abcdef") != std::string::npos)
                return fail(d->line, "\"sha256\" must be 64 lowercase hex digits");
            out->sha256 = d->text;
        }
        if (const JsonValue* j = v.find("jpeg")) {
            ++kinds;
            if (j->kind != JsonValue::Kind::kObject) return fail(j->line, "\"jpeg\" must be an object");
            if (!onlyKeys(*j, {"file", "width", "height"})) return false;
            const JsonValue* f = j->find("file");
            const JsonValue* w = j->find("width");
            const JsonValue* hh = j->find("height");
            if (f == nullptr || w == nullptr || hh == nullptr)
                return fail(j->line, "\"jpeg\" needs \"file\" (packed RGB), \"width\" and \"height\"");
            int64_t width = 0, height = 0;
            if (!file(*f, &out->bytes) || !integer(*w, 1, 16384, "\"width\"", &width) ||
                !integer(*hh, 1, 16384, "\"height\"", &height))
                return false;
            // compareOutput indexes this picture by decoded sample, so its size must be exact: 64
            // x 48 needs 9216 bytes. With both sides capped at 16384 the product stays at or below
            // 805306368, far from overflowing.
            if (out->bytes.size() != static_cast<size_t>(width * height * 3))
                return fail(f->line, "the picture holds " + std::to_string(out->bytes.size()) + " bytes, not " +
                                         std::to_string(width * height * 3) + " (width x height x 3)");
            out->jpeg = true;
            out->jpegWidth = static_cast<int>(width);
            out->jpegHeight = static_cast<int>(height);
        }
        if (kinds != 1) return fail(v.line, "an expectation needs exactly one of \"file\", \"sha256\" or \"jpeg\"");
        if (const JsonValue* t = v.find("tolerance")) {
            if (!out->sha256.empty()) return fail(t->line, "a digest has no tolerance");
            int64_t tol = 0;
            if (!integer(*t, 0, 255, "\"tolerance\"", &tol)) return false;
            out->tolerance = static_cast<int>(tol);
        }
        return true;
    }

    // Reads one case. The order carries meaning: the method decides the argument range, the
    // argument count and the record size, and the handles must be known before "expect" can be
    // checked against them.
    bool parseCase(const JsonValue& v, Case* c) {
        if (v.kind != JsonValue::Kind::kObject) return fail(v.line, "a case must be an object");
        if (!onlyKeys(v, {"name", "method", "args", "plain", "handle1", "handle2", "openClient", "result",
                          "encodedSize", "expect"}))
            return false;
        c->line = v.line;
        const JsonValue* name = v.find("name");
        if (name == nullptr || name->kind != JsonValue::Kind::kString || name->text.empty())
            return fail(v.line, "a case needs a \"name\"");
        c->name = name->text;
        const JsonValue* method = v.find("method");
        if (method == nullptr || method->kind != JsonValue::Kind::kString)
            return fail(v.line, "case \"" + c->name + "\" needs a \"method\"");
        const MethodInfo* info = methodInfo(method->text);
        if (info == nullptr) return fail(method->line, "unknown method \"" + method->text + "\"");
        c->method = method->text;
        // The two methods that take a record with plain bytes and handles; the others are the
        // scalar methods.
        const bool record = c->method == "copybit" || c->method == "jpegencode";
        const JsonValue* args = v.find("args");
        if (args != nullptr) {
            if (args->kind != JsonValue::Kind::kArray) return fail(args->line, "\"args\" must be an array");
            for (const JsonValue& a : args->items) {
                int64_t x = 0;
                // The range follows the type runCase casts to, int32_t for this method and
                // uint32_t for the others, so the cast never changes a value.
                const bool isSigned = c->method == "isCopybitSupportedOutFormat";
                if (!integer(a, isSigned ? INT32_MIN : 0, isSigned ? INT32_MAX : UINT32_MAX, "an argument", &x))
                    return false;
                c->args.push_back(x);
            }
        }
        // runCase indexes c.args without looking at its size, so the count has to be exact here.
        if (c->args.size() != info->args)
            return fail(args != nullptr ? args->line : v.line,
                        c->method + " takes " + std::to_string(info->args) + " argument(s) in \"args\", not " +
                            std::to_string(c->args.size()));
        if (record) {
            const JsonValue* plain = v.find("plain");
            if (plain == nullptr) return fail(v.line, c->method + " needs \"plain\", its record's plain bytes in hex");
            if (!hex(*plain, c->method == "copybit" ? kCopybitPlainBytes : kJpegPlainBytes, &c->plain)) return false;
            if (const JsonValue* h1 = v.find("handle1")) {
                if (!input(*h1, &c->hasInput1, &c->input1, &c->outputSize1)) return false;
            }
            if (const JsonValue* h2 = v.find("handle2")) {
                if (!input(*h2, &c->hasInput2, &c->input2, &c->outputSize2)) return false;
            }
        } else {
            // runCase would ignore these for a scalar method, so they are refused rather than
            // letting a case seem to test something it does not.
            for (const char* k : {"plain", "handle1", "handle2", "expect", "openClient", "encodedSize"}) {
                if (const JsonValue* x = v.find(k)) return fail(x->line, std::string("\"") + k + "\" is only for copybit and jpegencode");
            }
        }
        if (const JsonValue* open = v.find("openClient")) {
            // Still needed after the loop above, which runs only for scalar methods: copybit gets
            // this far with "openClient" present.
            if (c->method != "jpegencode") return fail(open->line, "\"openClient\" is only for jpegencode");
            if (open->kind != JsonValue::Kind::kArray || open->items.size() != 2)
                return fail(open->line, "\"openClient\" must be jpegOpenClient's two values");
            for (const JsonValue& a : open->items) {
                int64_t x = 0;
                if (!integer(a, 0, UINT32_MAX, "an openClient value", &x)) return false;
                c->openArgs.push_back(x);
            }
            c->openClient = true;
        }
        if (const JsonValue* r = v.find("result")) {
            if (!integer(*r, INT32_MIN, INT32_MAX, "\"result\"", &c->result)) return false;
            // Kept apart from the value because 0 is a result a case may well expect.
            c->hasResult = true;
        }
        // The upper bound is INT64_MAX because integer() works in int64_t, although the field
        // itself is unsigned.
        if (const JsonValue* e = v.find("encodedSize")) {
            if (c->method != "jpegencode") return fail(e->line, "\"encodedSize\" is only for jpegencode");
            int64_t x = 0;
            if (!integer(*e, 0, INT64_MAX, "\"encodedSize\"", &x)) return false;
            c->encodedSize = static_cast<uint64_t>(x);
            c->hasEncodedSize = true;
        }
        if (const JsonValue* ex = v.find("expect")) {
            if (ex->kind != JsonValue::Kind::kArray) return fail(ex->line, "\"expect\" must be an array");
            for (const JsonValue& item : ex->items) {
                ExpectedOutput o;
                if (!expectation(item, &o)) return false;
                // A null handle has no memory file to read back, so an expectation on it could not
                // be checked.
                if ((o.handle == 1 && !c->hasInput1) || (o.handle == 2 && !c->hasInput2))
                    return fail(item.line, "handle" + std::to_string(o.handle) + " is null: nothing to expect of it");
                c->outputs.push_back(std::move(o));
            }
        }
        // "encodedSize" alone is enough too. A case with none of the three would have no answer to
        // compare.
        if (!c->hasResult && c->outputs.empty() && !c->hasEncodedSize)
            return fail(v.line, "case \"" + c->name + "\" expects nothing: give \"result\" or \"expect\"");
        return true;
    }

    std::string mFile;
    std::string mDir;
    std::string mError;
};

// Checks one expectation against what its memory file holds after the call, adding at most one
// failure: the first difference found. encodedSize matters only for a JPEG and is 0 when the
// method reports none.
void compareOutput(const Case& c, const ExpectedOutput& e, const std::vector<uint8_t>& got, uint64_t encodedSize,
                   std::vector<std::string>* failures) {
    const std::string where = c.name + " (" + c.method + "), handle" + std::to_string(e.handle) + ": ";
    if (!e.sha256.empty()) {
        // The digest covers the whole file, including zero fill that the call left untouched, so
        // the handle's "size" affects it.
        const std::string d = sha256Hex(got.data(), got.size());
        if (d != e.sha256)
            failures->push_back(where + "the contents' sha256 is " + d + ", expected " + e.sha256);
        return;
    }
    if (e.jpeg) {
        // Decodes only the part the encoder reported, when that figure is usable. For a 4096-byte
        // file a reported 1500 gives 1500, while 0 or 5000 falls back to all 4096.
        const size_t size = encodedSize > 0 && encodedSize <= got.size() ? static_cast<size_t>(encodedSize) : got.size();
        tjhandle tj = tjInitDecompress();
        if (tj == nullptr) {
            failures->push_back(where + "cannot start the JPEG decoder");
            return;
        }
        int w = 0, h = 0, sub = 0, space = 0;
        std::vector<uint8_t> rgb;
        std::string problem;
        // The dimensions are compared before decoding, so the output buffer has exactly the size
        // of the expected picture and the sample loop cannot run past e.bytes. Errors are
        // collected in `problem` so that one tjDestroy serves every path.
        if (tjDecompressHeader3(tj, got.data(), static_cast<unsigned long>(size), &w, &h, &sub, &space) != 0) {
            problem = std::string("the first ") + std::to_string(size) + " bytes are not a JPEG: " + tjGetErrorStr2(tj);
        } else if (w != e.jpegWidth || h != e.jpegHeight) {
            problem = "the JPEG is " + std::to_string(w) + "x" + std::to_string(h) + ", expected " +
                      std::to_string(e.jpegWidth) + "x" + std::to_string(e.jpegHeight);
        } else {
            rgb.resize(static_cast<size_t>(w) * static_cast<size_t>(h) * 3);
            // The pitch of 0 tells TurboJPEG that rows are tightly packed, the same layout as the
            // expected picture.
            if (tjDecompress2(tj, got.data(), static_cast<unsigned long>(size), rgb.data(), w, 0, h, TJPF_RGB, 0) != 0)
                problem = std::string("the JPEG does not decode: ") + tjGetErrorStr2(tj);
        }
        // Only after the error text has been copied into `problem`, since that text belongs to the
        // decoder handle.
        tjDestroy(tj);
        if (!problem.empty()) {
            failures->push_back(where + problem);
            return;
        }
        // Samples count through packed RGB: sample 7 is in pixel 7 / 3 = 2, channel 7 % 3 = 1, its
        // green value.
        for (size_t i = 0; i < rgb.size(); ++i) {
            const int d = std::abs(static_cast<int>(rgb[i]) - static_cast<int>(e.bytes[i]));
            // The bound is inclusive: with an expected 100 and a tolerance of 2, values from 98 to
            // 102 pass.
            if (d > e.tolerance) {
                failures->push_back(where + "decoded sample " + std::to_string(i) + " is " + std::to_string(rgb[i]) +
                                    ", expected " + std::to_string(e.bytes[i]) + " within " +
                                    std::to_string(e.tolerance));
                return;
            }
        }
        return;
    }
    // A longer file is accepted and its extra bytes are not compared, which lets an output buffer
    // be larger than the expected contents.
    if (got.size() < e.bytes.size()) {
        failures->push_back(where + "holds " + std::to_string(got.size()) + " bytes, expected at least " +
                            std::to_string(e.bytes.size()));
        return;
    }
    for (size_t i = 0; i < e.bytes.size(); ++i) {
        const int d = std::abs(static_cast<int>(got[i]) - static_cast<int>(e.bytes[i]));
        if (d > e.tolerance) {
            failures->push_back(where + "byte " + std::to_string(i) + " is " + std::to_string(got[i]) + ", expected " +
                                std::to_string(e.bytes[i]) +
                                (e.tolerance > 0 ? " within " + std::to_string(e.tolerance) : std::string()));
            return;
        }
    }
}

// Builds the memory file for one handle: 3 input bytes with an extra of 5 make an 8-byte file
// whose last five bytes are zero. An absent handle gives a default MemoryFile, whose handle() is
// null and whose ok() is false.
MemoryFile makeInput(bool present, const std::vector<uint8_t>& bytes, size_t extra) {
    if (!present) return MemoryFile();
    std::vector<uint8_t> all = bytes;
    all.resize(bytes.size() + extra, 0);
    return MemoryFile(all, "camres-testkit-case");
}

}  // namespace

bool loadCases(const std::string& path, std::vector<Case>* cases, std::string* error) {
    std::vector<uint8_t> raw;
    std::string why;
    if (!readWholeFile(path, &raw, &why)) {
        *error = path + ": " + why;
        return false;
    }
    JsonValue doc;
    if (!parseJson(std::string(raw.begin(), raw.end()), &doc, &why)) {
        *error = path + ":" + why;
        return false;
    }
    // Finds the directory for relative names: "cases/a.json" gives "cases" and "a.json" gives ".".
    // For "/a.json" it is empty, and file() then joins it as "/" plus the name, which is still the
    // root.
    const size_t slash = path.rfind('/');
    CaseParser parser(path, slash == std::string::npos ? "." : path.substr(0, slash));
    if (!parser.parseAll(doc, cases)) {
        *error = parser.error();
        return false;
    }
    return true;
}

// Runs in three stages: build the memory files, make the one bounded call, then judge the outcome.
// Failures are appended and the vector is never cleared, so it should arrive empty if empty is to
// mean the case held.
void runCase(const Case& c, std::vector<std::string>* failures) {
    const android::sp<IHwCameraResourceService> s = subject().service();
    const std::string who = c.name + " (" + c.method + "): ";
    if (s == nullptr) {
        failures->push_back(who + "no service: " + subject().problem());
        return;
    }
    android::hardware::Status status;
    int64_t result = 0;
    uint64_t encodedSize = 0;
    int callbacks = 0;
    // These must outlive the call: the record only borrows their handles, and the outputs are read
    // back from the same files afterwards.
    MemoryFile in1 = makeInput(c.hasInput1, c.input1, c.outputSize1);
    MemoryFile in2 = makeInput(c.hasInput2, c.input2, c.outputSize2);
    // ok() is asked only of handles the case has, because an absent one is never ok.
    if ((c.hasInput1 && !in1.ok()) || (c.hasInput2 && !in2.ok())) {
        failures->push_back(who + "cannot make the input memory files: " + std::strerror(errno));
        return;
    }
    const bool ran = callBounded(c.method + " case " + c.name, [&] {
        if (c.method == "isCopybitSupportedOutFormat") {
            auto r = s->isCopybitSupportedOutFormat(static_cast<int32_t>(c.args[0]));
            status = r.status();
            // The value is taken only from a successful Return, here and in the branches below:
            // unwrapping one with a transport error aborts the process.
            if (r.isOk()) result = static_cast<bool>(r) ? 1 : 0;
        } else if (c.method == "getCopybitDefaultOutFormat") {
            auto r = s->getCopybitDefaultOutFormat();
            status = r.status();
            if (r.isOk()) result = r;
        } else if (c.method == "getCopybitOutUsage") {
            auto r = s->getCopybitOutUsage(static_cast<uint32_t>(c.args[0]));
            status = r.status();
            if (r.isOk()) result = r;
        } else if (c.method == "jpegOpenClient") {
            auto r = s->jpegOpenClient(static_cast<uint32_t>(c.args[0]), static_cast<uint32_t>(c.args[1]));
            status = r.status();
            if (r.isOk()) result = r;
        } else if (c.method == "jpegCloseClient") {
            auto r = s->jpegCloseClient();
            status = r.status();
            if (r.isOk()) result = r;
        } else if (c.method == "copybit") {
            HwCopybitParam p{};
            // The plain bytes are split in offset order: the first 24 fill data and the next 16
            // fill data2.
            std::memcpy(p.data, c.plain.data(), sizeof p.data);
            std::memcpy(p.data2, c.plain.data() + sizeof p.data, sizeof p.data2);
            p.handle1 = in1.handle();
            p.handle2 = in2.handle();
            auto r = s->copybit(p);
            status = r.status();
            if (r.isOk()) result = r;
        } else {
            if (c.openClient) {
                // The answers of the open here and the close below are not judged. Calling isOk()
                // on them still matters, because a Return destroyed with an unchecked transport
                // error aborts the process.
                auto o = s->jpegOpenClient(static_cast<uint32_t>(c.openArgs[0]), static_cast<uint32_t>(c.openArgs[1]));
                o.isOk();
            }
            HwJpegEncoderConfig cfg{};
            std::memcpy(cfg.data, c.plain.data(), sizeof cfg.data);
            cfg.handle1 = in1.handle();
            cfg.handle2 = in2.handle();
            // HIDL runs this callback before jpegencode returns, so the captured values are
            // settled by the time status is read. Counting the runs shows whether they were set at
            // all.
            auto r = s->jpegencode(cfg, [&](uint64_t size, int32_t code) {
                ++callbacks;
                encodedSize = size;
                result = code;
            });
            // Taken before the client is closed, so the case is judged by the encode and not by
            // the close.
            status = r.status();
            if (c.openClient) s->jpegCloseClient().isOk();
        }
    });
    // Nothing is compared after a timeout: the abandoned call may still be writing to the memory
    // files and to the locals it captured.
    if (!ran) {
        failures->push_back(who + "no answer within " + std::to_string(options().callTimeout.count()) + " ms");
        return;
    }
    // Must come before the value checks: a failed transport leaves result at its initial 0, which
    // would satisfy a case that expects 0.
    if (!status.isOk()) {
        failures->push_back(who + "the transport status is " + status.description());
        return;
    }
    // The same danger applies here: with no callback, result and encodedSize are still their
    // initial zeros.
    if (c.method == "jpegencode" && callbacks != 1) {
        failures->push_back(who + "the callback ran " + std::to_string(callbacks) + " times, expected once");
        return;
    }
    // From here on failures accumulate, so one run can report a wrong result, a wrong size and
    // wrong contents together.
    if (c.hasResult && result != c.result)
        failures->push_back(who + "answered " + std::to_string(result) + ", expected " + std::to_string(c.result));
    if (c.hasEncodedSize && encodedSize != c.encodedSize)
        failures->push_back(who + "encoded " + std::to_string(encodedSize) + " bytes, expected " +
                            std::to_string(c.encodedSize));
    for (const ExpectedOutput& e : c.outputs) {
        // parseCase allows only handles 1 and 2, and only ones the case has, so the chosen file
        // exists. Its contents are read afresh for each expectation.
        compareOutput(c, e, (e.handle == 1 ? in1 : in2).contents(), encodedSize, failures);
    }
}

}  // namespace camres_testkit
