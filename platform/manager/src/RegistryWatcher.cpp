// One inotify instance per process, read by one owned thread, and one owned notifier thread.
#include <hwhost/RegistryWatcher.h>
#include <log/log.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <hwhost/PerProcess.h>
#include <hwhost/UniqueFd.h>

namespace hwhost {
namespace {

// Registration always renames a finished entry into place; a file written in place is no
// registration, and reacting to its close could read the entry that replaces it and report twice.
constexpr uint32_t kWatchMask = IN_MOVED_TO | IN_ONLYDIR;

// Two threads share the work. The reader waits on inotify and calls the listeners while holding
// mMutex; slower work goes through post() to the notifier, which runs it with no lock held. Both
// threads start on first use. A listener must therefore neither add nor drop a watch, as that
// would lock mMutex a second time on the same thread, but it may call post(), which takes only
// mTaskMutex.
class WatcherState {
public:
    WatcherState() = default;
    WatcherState(const WatcherState&) = delete;
    WatcherState& operator=(const WatcherState&) = delete;
    ~WatcherState() { shutdown(); }

    // Returns the listener's id, or 0 with errno set.
    uint64_t addListener(const std::string& path, std::function<void(const std::string&)> fn, int* wdOut) {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mStopping) {
            errno = ESHUTDOWN;
            return 0;
        }
        if (!mInotify.ok()) {
            mInotify.reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
            if (!mInotify.ok()) return 0;
        }
        if (!mWake.ok()) {
            mWake.reset(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
            if (!mWake.ok()) return 0;
        }
        // The kernel returns the same descriptor for a directory it already watches, so two
        // watches on one directory share one wd and differ only by id, say wd 1 with ids 1 and 2.
        const int wd = inotify_add_watch(mInotify.get(), path.c_str(), kWatchMask);
        if (wd < 0) return 0;
        // The reader can start before the listener is stored: readLoop and dispatch both need
        // mMutex, held here until return, so an early event waits and is not lost.
        if (!mReader.joinable()) mReader = std::thread([this] { readLoop(); });
        const uint64_t id = mNextId++;
        mListeners[wd].push_back(Listener{id, std::move(fn)});
        *wdOut = wd;
        return id;
    }

    // Once this returns the listener is not running and will not be called again, because dispatch
    // holds mMutex throughout its calls.
    void removeListener(int wd, uint64_t id) {
        std::lock_guard<std::mutex> lock(mMutex);
        auto it = mListeners.find(wd);
        if (it == mListeners.end()) return;  // the directory went away and the kernel dropped the watch
        auto& list = it->second;
        for (auto l = list.begin(); l != list.end(); ++l) {
            if (l->id == id) {
                list.erase(l);
                break;
            }
        }
        // Only the last listener of a directory ends the kernel watch; dropping it earlier would
        // silence the others that share the wd.
        if (list.empty()) {
            mListeners.erase(it);
            if (mInotify.ok()) inotify_rm_watch(mInotify.get(), wd);
        }
    }

    void post(std::function<void()> task) {
        std::lock_guard<std::mutex> lock(mTaskMutex);
        if (mTasksStopping) return;
        mTasks.push_back(std::move(task));
        if (!mNotifier.joinable()) mNotifier = std::thread([this] { notifyLoop(); });
        mTaskCv.notify_one();
    }

    // In a forked child: the inherited inotify instance would share its events with the parent.
    void abandonAfterFork() {
        // Closes only the child's copies of the descriptors. No lock is taken, since a thread that
        // does not exist in the child may have held it at the fork.
        mInotify.reset();
        mWake.reset();
    }

    void shutdown() {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mStopping = true;
            if (mWake.ok()) {
                const uint64_t one = 1;
                (void)!write(mWake.get(), &one, sizeof(one));
            }
        }
        // Joined without mMutex, which the reader may need to finish its dispatch. The reader ends
        // before the notifier, so its listeners can still post meanwhile.
        joinOrDetach(&mReader);
        {
            std::lock_guard<std::mutex> lock(mTaskMutex);
            mTasksStopping = true;
            // Tasks not yet started are dropped, not run.
            mTasks.clear();
            mTaskCv.notify_all();
        }
        joinOrDetach(&mNotifier);
        std::lock_guard<std::mutex> lock(mMutex);
        mListeners.clear();
        mInotify.reset();
        mWake.reset();
    }

private:
    struct Listener {
        uint64_t id;
        std::function<void(const std::string&)> fn;
    };

    // The process may exit from inside a user callback on the notifier thread itself.
    static void joinOrDetach(std::thread* t) {
        if (!t->joinable()) return;
        if (t->get_id() == std::this_thread::get_id()) {
            t->detach();
        } else {
            t->join();
        }
    }

    void readLoop() {
        int inotifyFd, wakeFd;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            // Copying the descriptors once is enough: shutdown() closes them only after joining
            // this thread.
            inotifyFd = mInotify.get();
            wakeFd = mWake.get();
        }
        alignas(inotify_event) char buf[16384];
        for (;;) {
            pollfd fds[2] = {{inotifyFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                __android_log_print(ANDROID_LOG_WARN, "hwbinder", "registry watcher stops: poll: %s", strerror(errno));
                return;
            }
            // The wake count is never read back, so the eventfd stays readable and the stop cannot
            // be missed.
            if (fds[1].revents != 0) return;
            for (;;) {
                const ssize_t n = read(inotifyFd, buf, sizeof(buf));
                if (n < 0 && errno == EINTR) continue;
                // The descriptor is non-blocking, so an empty queue ends the drain with EAGAIN and
                // control returns to poll.
                if (n <= 0) break;
                dispatch(buf, static_cast<size_t>(n));
            }
        }
    }

    void dispatch(const char* buf, size_t len) {
        std::lock_guard<std::mutex> lock(mMutex);
        for (size_t off = 0; off + sizeof(inotify_event) <= len;) {
            const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
            // Records vary in length: a 16-byte header with ev->len 16 puts the next one 32 bytes
            // on.
            off += sizeof(inotify_event) + ev->len;
            // The kernel has dropped events and cannot say which. This event carries wd -1, so it
            // must be handled before the lookup below; every listener gets an empty name, meaning
            // any entry may have changed.
            if ((ev->mask & IN_Q_OVERFLOW) != 0) {
                for (auto& [wd, list] : mListeners) {
                    for (auto& l : list) l.fn(std::string());
                }
                continue;
            }
            auto it = mListeners.find(ev->wd);
            if (it == mListeners.end()) continue;
            // The kernel has ended this watch, for example because the directory was deleted. A
            // later removeListener for this wd finds nothing and returns.
            if ((ev->mask & IN_IGNORED) != 0) {
                mListeners.erase(it);
                continue;
            }
            if (ev->len == 0 || (ev->mask & IN_ISDIR) != 0) continue;
            // The name is padded with NULs up to ev->len, so its real length has to be measured.
            const std::string name(ev->name, strnlen(ev->name, ev->len));
            for (auto& l : it->second) l.fn(name);
        }
    }

    void notifyLoop() {
        std::unique_lock<std::mutex> lock(mTaskMutex);
        for (;;) {
            mTaskCv.wait(lock, [this] { return mTasksStopping || !mTasks.empty(); });
            if (mTasksStopping) return;
            std::function<void()> task = std::move(mTasks.front());
            mTasks.pop_front();
            // Run unlocked, so that a task can post another and posting threads do not wait for
            // it.
            lock.unlock();
            task();
            task = nullptr;  // whatever the task holds goes before the lock is taken again
            lock.lock();
        }
    }

    std::mutex mMutex;
    UniqueFd mInotify;
    UniqueFd mWake;
    std::thread mReader;
    bool mStopping = false;
    // Starts at 1 because addListener returns 0 for failure.
    uint64_t mNextId = 1;
    std::map<int, std::vector<Listener>> mListeners;

    std::mutex mTaskMutex;
    std::condition_variable mTaskCv;
    std::deque<std::function<void()>> mTasks;
    std::thread mNotifier;
    bool mTasksStopping = false;
};

PerProcess<WatcherState>& watcher() {
    static PerProcess<WatcherState> instance;
    return instance;
}

// Owns one listener registration and ends it on destruction. The shared pointer keeps the state
// alive for as long as a watch refers to it.
class WatchImpl final : public RegistryWatch {
public:
    WatchImpl(std::shared_ptr<WatcherState> state, pid_t owner, int wd, uint64_t id)
        : mState(std::move(state)), mOwner(owner), mWd(wd), mId(id) {}
    ~WatchImpl() override {
        // Inherited over fork: the state is not ours to touch.
        if (mOwner == getpid()) mState->removeListener(mWd, mId);
    }

private:
    std::shared_ptr<WatcherState> mState;
    pid_t mOwner;
    int mWd;
    uint64_t mId;
};

}  // namespace

// Returns nullptr when the watch cannot be set up. onEntry runs on the reader thread under the
// watcher's lock, so it should be brief and leave longer work to postRegistryTask.
std::unique_ptr<RegistryWatch> watchRegistryDir(const std::string& dirPath,
                                                std::function<void(const std::string& name)> onEntry) {
    std::shared_ptr<WatcherState> state = watcher().get();
    int wd = -1;
    const uint64_t id = state->addListener(dirPath, std::move(onEntry), &wd);
    if (id == 0) return nullptr;
    return std::make_unique<WatchImpl>(std::move(state), getpid(), wd, id);
}

void postRegistryTask(std::function<void()> task) { watcher().get()->post(std::move(task)); }

}  // namespace hwhost
