// ALOG lines and the fatal log, to standard error: ordinary lines through a bounded queue and a
// writer thread, fatal lines at once.
#include <hwhost/Log.h>
#include <hwhost/PropertyFile.h>
#include <hwhost/Settings.h>
#include <log/log.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace hwhost {
namespace {

constexpr int kLevelUnread = -1;
// A whole line, at most PIPE_BUF, so that one write of it is never interleaved with another.
constexpr size_t kMaxLineBytes = 4096;
// Read from the settings at the first line, not at load: a line logged from another library's
// static constructor must not depend on the order the constructors run in.
std::atomic<int> gLogLevel{kLevelUnread};

int logLevel() {
    int level = gLogLevel.load(std::memory_order_relaxed);
    if (level == kLevelUnread) {
        level = settings().logLevel;
        int expected = kLevelUnread;
        // A setSettings that raced us wins.
        if (!gLogLevel.compare_exchange_strong(expected, level, std::memory_order_relaxed)) {
            level = expected;
        }
    }
    return level;
}

// Levels per tag, from the properties "log.tag.<TAG>": each wins over the level setting for its
// tag. Read at the first line, and again whenever this process sets a property, hears that the
// properties changed, or changes its settings (another runtime directory is other properties).
// A line finds its tag's level in a snapshot: one acquire load, and with no such property
// nothing more; a snapshot replaced is kept, not freed, as a line may still be reading it (one
// per change of the properties, which a person makes).
struct TagLevels {
    std::vector<std::pair<std::string, int>> levels;  // tag, priority
};
constexpr char kTagPropertyPrefix[] = "log.tag.";
std::atomic<const TagLevels*> gTagLevels{nullptr};  // null until first read
// One reload at a time; guards the two below. A forked child takes a fresh one: the parent's
// may have been held by a thread that is gone.
std::mutex gFirstTagLevelsMutex;
std::atomic<std::mutex*> gTagLevelsMutex{&gFirstTagLevelsMutex};
std::vector<const TagLevels*>* gRetiredTagLevels = nullptr;
std::set<std::string>* gReportedTagValues = nullptr;
thread_local bool tReadingTagLevels = false;

int enqueue(int prio, const char* tag, const char* text, uint64_t site);
uint64_t siteOfText(const char* tag, const char* text);

const TagLevels* reloadTagLevels() {
    // The properties' reader logs nothing, but the settings it reads may report a bad value:
    // such a line is shown whatever the level, without asking for it.
    tReadingTagLevels = true;
    const std::vector<std::pair<std::string, std::string>> found = propertiesWithPrefix(kTagPropertyPrefix);
    auto* fresh = new TagLevels();
    std::vector<std::string> complaints;
    static std::atomic<bool> forkHandlerSet{false};
    if (!forkHandlerSet.exchange(true)) {
        pthread_atfork(nullptr, nullptr, [] { gTagLevelsMutex.store(new std::mutex(), std::memory_order_relaxed); });
    }
    {
        std::lock_guard<std::mutex> lock(*gTagLevelsMutex.load(std::memory_order_relaxed));
        if (gReportedTagValues == nullptr) gReportedTagValues = new std::set<std::string>();
        for (const auto& [key, value] : found) {
            const std::string tag = key.substr(sizeof(kTagPropertyPrefix) - 1);
            int priority = 0;
            if (tag.empty()) continue;
            if (parseLogLevel(value.c_str(), &priority)) {
                fresh->levels.emplace_back(tag, priority);
            } else if (gReportedTagValues->insert(key + "=" + value).second) {
                complaints.push_back(key + "=\"" + value + "\" is not a log level (V, D, I, W, E, F or S); " +
                                     "HWBINDER_LOG_LEVEL applies to " + tag);
            }
        }
        const TagLevels* old = gTagLevels.exchange(fresh, std::memory_order_acq_rel);
        if (old != nullptr) {
            if (gRetiredTagLevels == nullptr) gRetiredTagLevels = new std::vector<const TagLevels*>();
            gRetiredTagLevels->push_back(old);
        }
    }
    tReadingTagLevels = false;
    for (const std::string& c : complaints) enqueue(ANDROID_LOG_WARN, "hwbinder", c.c_str(), siteOfText("hwbinder", c.c_str()));
    return fresh;
}

// The lowest priority shown for `tag`.
int levelFor(const char* tag) {
    const TagLevels* t = gTagLevels.load(std::memory_order_acquire);
    if (t == nullptr) {
        if (tReadingTagLevels) return logLevel();
        t = reloadTagLevels();
    }
    if (tag != nullptr && !t->levels.empty()) {
        for (const auto& [name, priority] : t->levels) {
            if (name == tag) return priority;
        }
    }
    return logLevel();
}

char levelLetter(int prio) {
    switch (prio) {
        case ANDROID_LOG_VERBOSE:
            return 'V';
        case ANDROID_LOG_DEBUG:
            return 'D';
        case ANDROID_LOG_INFO:
            return 'I';
        case ANDROID_LOG_WARN:
            return 'W';
        case ANDROID_LOG_ERROR:
            return 'E';
        case ANDROID_LOG_FATAL:
            return 'F';
        default:
            return prio < ANDROID_LOG_VERBOSE ? 'V' : 'F';
    }
}

// Month and day of a day count since 1970-01-01 (the proleptic Gregorian calendar). Done by
// hand: localtime and gmtime take a libc lock, which a child forked mid-call would never get.
void monthAndDay(int64_t days, int* month, int* day) {
    days += 719468;  // days from 0000-03-01 to 1970-01-01
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int64_t dayOfEra = days - era * 146097;
    const int64_t yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const int64_t mp = (5 * dayOfYear + 2) / 153;
    *day = static_cast<int>(dayOfYear - (153 * mp + 2) / 5 + 1);
    *month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
}

// The line as it is written: "MM-DD HH:MM:SS.mmm <pid> <tid> <level> <tag>: <message>\n". A
// message longer than the line is cut, as the device's log cuts it.
size_t formatLine(char (&line)[kMaxLineBytes], int prio, const char* tag, const char* text) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const int64_t secs = now.tv_sec;
    int month = 0, day = 0;
    monthAndDay(secs / 86400, &month, &day);
    const int64_t secOfDay = secs % 86400;
    // UTC, so the lines of processes in different time zones sort together.
    const int n =
        snprintf(line, sizeof(line), "%02d-%02d %02d:%02d:%02d.%03ld %5d %5ld %c %s: ", month, day,
                 static_cast<int>(secOfDay / 3600), static_cast<int>(secOfDay / 60 % 60),
                 static_cast<int>(secOfDay % 60), now.tv_nsec / 1000000, static_cast<int>(getpid()),
                 static_cast<long>(syscall(SYS_gettid)), levelLetter(prio), tag ? tag : "");
    if (n < 0) return 0;
    size_t used = static_cast<size_t>(n) < sizeof(line) ? static_cast<size_t>(n) : sizeof(line) - 1;
    const size_t room = sizeof(line) - 1 - used;  // keeps one byte for the newline
    size_t len = text ? strnlen(text, room) : 0;
    while (len > 0 && text[len - 1] == '\n') --len;  // the line ends with exactly one newline
    memcpy(line + used, text, len);
    used += len;
    line[used++] = '\n';
    return used;
}

// One line, one write: concurrent lines never interleave (a line is at most PIPE_BUF bytes).
void writeOut(const char* line, size_t len) {
    size_t done = 0;
    while (done < len) {
        const ssize_t n = ::write(STDERR_FILENO, line + done, len - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // nowhere to report it
        done += static_cast<size_t>(n);
    }
}

// Lines go to standard error from a writer thread of the log's own, so that a call or a binder
// thread never waits for a reader of standard error (an undrained pipe stalls a write for as
// long as nobody reads). The queue is bounded: a line that finds it full is dropped and
// counted, and the count is written once the writer has emptied the queue. A call site that
// logs more than kBurstPerSite lines in a second has the rest counted, not queued.
//
// The queue is a ring of fixed slots allocated with it, and the writer thread never allocates:
// a thread of ours inside the allocator when another thread forks could leave the child's
// allocator locked (as some sanitizer runtimes do).
constexpr size_t kQueueSlots = 256;
constexpr uint32_t kBurstPerSite = 200;
constexpr int64_t kSiteWindowMs = 1000;
// The longest a flush (at exit, at clean shutdown, before a fatal line) waits for standard
// error to take the queue: a flush at exit must not hang on a reader that never comes.
constexpr int64_t kFlushBoundMs = 1000;
constexpr size_t kSites = 64;

int64_t monotonicMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Lines over the burst of one call site, in its current window.
struct Site {
    uint64_t key = 0;
    int64_t windowStartMs = 0;
    uint32_t lines = 0;
    uint64_t suppressed = 0;
    int prio = 0;
    char tag[48] = {};
    char sample[64] = {};  // the first suppressed message, cut
};

struct Slot {
    size_t len = 0;
    char text[kMaxLineBytes];
};

struct LogQueue {
    std::mutex mutex;
    std::condition_variable wake;     // the writer waits for lines
    std::condition_variable drained;  // a flush waits for the writer to get through
    Slot slots[kQueueSlots];
    size_t head = 0;       // the oldest queued line
    size_t count = 0;      // lines queued
    uint64_t dropped = 0;  // lines the full queue refused, not yet reported
    bool writing = false;  // the writer is writing the line at head
    bool started = false;  // the writer thread runs
    bool fatal = false;    // a fatal line is being written: the writer stops
    Site sites[kSites];
};

std::atomic<LogQueue*> gQueue{nullptr};
std::mutex gFirstQueueMutex;  // constant-initialised: guards creating the queue

// A forked child starts with a queue of its own and, at its first line, a writer of its own.
// The parent's queue is left behind (its lock may be held by a thread that is gone); its lines
// are the parent's to write.
void renewQueueInChild() {
    if (gQueue.load(std::memory_order_relaxed) != nullptr) {
        gQueue.store(new LogQueue(), std::memory_order_release);
    }
}

LogQueue& queue() {
    if (LogQueue* q = gQueue.load(std::memory_order_acquire)) return *q;
    std::lock_guard<std::mutex> lock(gFirstQueueMutex);
    LogQueue* q = gQueue.load(std::memory_order_relaxed);
    if (q == nullptr) {
        pthread_atfork(nullptr, nullptr, renewQueueInChild);
        q = new LogQueue();  // never destroyed: a line may come from a static destructor
        gQueue.store(q, std::memory_order_release);
    }
    return *q;
}

size_t droppedLine(char (&line)[kMaxLineBytes], uint64_t dropped) {
    char message[128];
    snprintf(message, sizeof(message),
             "%llu lines were dropped: standard error did not take them fast enough",
             static_cast<unsigned long long>(dropped));
    return formatLine(line, ANDROID_LOG_WARN, "log", message);
}

// Puts a line in the queue, or counts it when the queue is full.
void pushLocked(LogQueue& q, const char* line, size_t len) {
    if (q.count == kQueueSlots) {
        ++q.dropped;
        return;
    }
    Slot& slot = q.slots[(q.head + q.count) % kQueueSlots];
    memcpy(slot.text, line, len);
    slot.len = len;
    ++q.count;
    q.wake.notify_one();
}

void writerLoop(LogQueue* q) {
    std::unique_lock<std::mutex> lock(q->mutex);
    char line[kMaxLineBytes];
    for (;;) {
        q->wake.wait(lock, [q] { return !q->fatal && (q->count > 0 || q->dropped > 0); });
        q->writing = true;
        if (q->count > 0) {
            // No producer touches the slot at head while it is queued.
            const Slot& slot = q->slots[q->head];
            lock.unlock();
            writeOut(slot.text, slot.len);
            lock.lock();
            q->head = (q->head + 1) % kQueueSlots;
            --q->count;
        } else {
            const size_t len = droppedLine(line, std::exchange(q->dropped, 0));
            lock.unlock();
            writeOut(line, len);
            lock.lock();
        }
        q->writing = false;
        q->drained.notify_all();
    }
}

void* writerThread(void* arg) {
    writerLoop(static_cast<LogQueue*>(arg));
    return nullptr;
}

bool flushQueue(LogQueue& q);

// Started at the first line; no signal is ever delivered to it (a service that blocks its
// signals in main to read them from a signalfd must not lose one to this thread).
bool startWriterLocked(LogQueue& q) {
    sigset_t all, saved;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &saved);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const bool started = pthread_create(&thread, &attr, writerThread, &q) == 0;
    pthread_attr_destroy(&attr);
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    if (!started) return false;
    q.started = true;
    static bool atExitSet = false;  // once per process image: a forked child inherits it
    if (!atExitSet) {
        atExitSet = true;
        atexit([] { flushQueue(queue()); });
    }
    return true;
}

// Adds the suppressed-lines report of `site` to the queue, if it has one.
void reportSuppressedLocked(LogQueue& q, Site& site) {
    if (site.suppressed == 0) return;
    char message[256];
    snprintf(message, sizeof(message), "(%llu more lines like \"%s\" in %lld ms were not shown)",
             static_cast<unsigned long long>(site.suppressed), site.sample,
             static_cast<long long>(kSiteWindowMs));
    char line[kMaxLineBytes];
    pushLocked(q, line, formatLine(line, site.prio, site.tag, message));
    site.suppressed = 0;
}

// False when the call site is over its burst: the line is counted, not shown.
bool admitLocked(LogQueue& q, uint64_t key, int prio, const char* tag, const char* text) {
    Site& site = q.sites[key % kSites];
    const int64_t now = monotonicMs();
    if (site.key != key || now - site.windowStartMs >= kSiteWindowMs) {
        reportSuppressedLocked(q, site);
        if (site.key != key) {
            site.key = key;
            snprintf(site.tag, sizeof(site.tag), "%s", tag ? tag : "");
        }
        site.windowStartMs = now;
        site.lines = 0;
    }
    if (++site.lines <= kBurstPerSite) return true;
    if (site.suppressed++ == 0) {
        site.prio = prio;
        snprintf(site.sample, sizeof(site.sample), "%s", text ? text : "");
        for (size_t n = strlen(site.sample); n > 0 && site.sample[n - 1] == '\n'; --n) {
            site.sample[n - 1] = '\0';
        }
    }
    return false;
}

int enqueue(int prio, const char* tag, const char* text, uint64_t site) {
    char line[kMaxLineBytes];
    const size_t len = formatLine(line, prio, tag, text);
    LogQueue& q = queue();
    std::lock_guard<std::mutex> lock(q.mutex);
    if (!admitLocked(q, site, prio, tag, text)) return 0;
    if (!q.started && !startWriterLocked(q)) {
        writeOut(line, len);  // no thread to be had: the line is not lost for that
        return static_cast<int>(len);
    }
    const uint64_t droppedBefore = q.dropped;
    pushLocked(q, line, len);
    return q.dropped == droppedBefore ? static_cast<int>(len) : 0;
}

// Queues every site's pending count and waits, at most kFlushBoundMs, until the writer has
// written everything queued.
bool flushQueue(LogQueue& q) {
    std::unique_lock<std::mutex> lock(q.mutex);
    for (Site& site : q.sites) reportSuppressedLocked(q, site);
    if (!q.started) return q.count == 0 && q.dropped == 0;
    q.wake.notify_one();
    return q.drained.wait_for(lock, std::chrono::milliseconds(kFlushBoundMs), [&q] {
        return q.count == 0 && q.dropped == 0 && !q.writing;
    });
}

// A call site's key: the format string and the tag are the site's own constants.
uint64_t siteOf(const char* tag, const char* fmt) {
    return reinterpret_cast<uintptr_t>(fmt) * 0x9e3779b97f4a7c15u ^ reinterpret_cast<uintptr_t>(tag);
}

// A line logged by text alone is its own site.
uint64_t siteOfText(const char* tag, const char* text) {
    uint64_t h = 1469598103934665603u ^ reinterpret_cast<uintptr_t>(tag);
    for (const char* p = text ? text : ""; *p != '\0'; ++p) {
        h = (h ^ static_cast<unsigned char>(*p)) * 1099511628211u;
    }
    return h;
}

// The fatal line: everything queued before it is written first, and it is written on this
// thread, whatever the queue holds, before the process aborts.
void writeFatal(const char* tag, const char* message) {
    char line[kMaxLineBytes];
    if (LogQueue* q = gQueue.load(std::memory_order_acquire)) {
        std::unique_lock<std::mutex> lock(q->mutex);
        for (Site& site : q->sites) reportSuppressedLocked(*q, site);
        q->fatal = true;  // the writer takes nothing more
        // A line the writer is writing goes out first, if standard error takes it.
        q->drained.wait_for(lock, std::chrono::milliseconds(kFlushBoundMs),
                            [q] { return !q->writing; });
        for (; q->count > 0; --q->count, q->head = (q->head + 1) % kQueueSlots) {
            writeOut(q->slots[q->head].text, q->slots[q->head].len);
        }
        if (q->dropped > 0) writeOut(line, droppedLine(line, std::exchange(q->dropped, 0)));
    }
    writeOut(line, formatLine(line, ANDROID_LOG_FATAL, tag, message));
}

}  // namespace

bool flushLog() { return flushQueue(queue()); }

void reloadLogTagLevels() {
    if (!tReadingTagLevels) reloadTagLevels();
}

void logUnfiltered(int prio, const char* tag, const char* text) { enqueue(prio, tag, text, siteOfText(tag, text)); }

void setLogLevel(int priority) { gLogLevel.store(priority, std::memory_order_relaxed); }

}  // namespace hwhost

int __android_log_is_loggable(int prio, const char* tag, int /*default_prio*/) {
    return prio >= hwhost::levelFor(tag) ? 1 : 0;
}

int __android_log_write(int prio, const char* tag, const char* text) {
    if (prio < hwhost::levelFor(tag)) return 0;
    return hwhost::enqueue(prio, tag, text, hwhost::siteOfText(tag, text));
}

int __android_log_vprint(int prio, const char* tag, const char* fmt, va_list ap) {
    if (prio < hwhost::levelFor(tag)) return 0;
    char message[hwhost::kMaxLineBytes];
    vsnprintf(message, sizeof(message), fmt, ap);
    return hwhost::enqueue(prio, tag, message, hwhost::siteOf(tag, fmt));
}

int __android_log_print(int prio, const char* tag, const char* fmt, ...) {
    if (prio < hwhost::levelFor(tag)) return 0;
    va_list ap;
    va_start(ap, fmt);
    const int n = __android_log_vprint(prio, tag, fmt, ap);
    va_end(ap);
    return n;
}

void __android_log_assert(const char* cond, const char* tag, const char* fmt, ...) {
    char message[1024];
    if (fmt != nullptr) {
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(message, sizeof(message), fmt, ap);
        va_end(ap);
    } else if (cond != nullptr) {
        snprintf(message, sizeof(message), "Assertion failed: %s", cond);
    } else {
        snprintf(message, sizeof(message), "Unspecified assertion failed");
    }
    // Shown whatever the level: it is the last word of the process.
    hwhost::writeFatal(tag, message);
    abort();
}
