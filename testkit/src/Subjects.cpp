// The ways the kit reaches an implementation: a running instance, a service it starts itself,
// a passthrough library, and the team's own factory.
#include "Subjects.h"

#include <dirent.h>
#include <fcntl.h>
#include <hwhost/Passthrough.h>
#include <hwhost/RegistryEntry.h>
#include <hwhost/Settings.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

extern char** environ;

namespace camres_testkit {

using android::sp;
using android::hidl::base::V1_0::IBase;

namespace {

const char kImplLibrary[] = "vendor.velto.hardware.camera.camResource@1.0-impl.so";

ImplementationFactory& factorySlot() {
    static ImplementationFactory factory = nullptr;
    return factory;
}

// Settings for a way that must reach a service in another process: no passthrough search path,
// so an absent instance is never answered by a copy loaded into the kit.
void settingsForRemote(const std::string* runtimeDir) {
    hwhost::Settings s = hwhost::settings();
    s.passthroughPath.clear();
    if (runtimeDir != nullptr) s.runtimeDir = *runtimeDir;
    hwhost::setSettings(s);
}

pid_t registeredPid(const std::string& instance) {
    const std::optional<hwhost::RegistryEntry> e =
        hwhost::readEntry(hwhost::settings().runtimeDir, IHwCameraResourceService::descriptor, instance);
    return e && e->pid > 0 ? e->pid : -1;
}

// Looks the instance up within the lookup bound; a non-remote answer is refused.
sp<IHwCameraResourceService> lookUpRemote(const std::string& instance, std::string* why) {
    sp<IHwCameraResourceService> s = IHwCameraResourceService::getService(instance);
    if (s == nullptr) {
        *why = "no instance \"" + instance + "\" of " + IHwCameraResourceService::descriptor +
               " answered in " + hwhost::settings().runtimeDir + " within " +
               std::to_string(hwhost::settings().getServiceTimeoutMs) + " ms";
        return nullptr;
    }
    if (!s->isRemote()) {
        *why = "the lookup of \"" + instance + "\" answered an object in this process";
        return nullptr;
    }
    return s;
}

class InstanceSubject : public Subject {
  public:
    explicit InstanceSubject(std::string instance) : mInstance(std::move(instance)) {
        settingsForRemote(nullptr);
        mService = lookUpRemote(mInstance, &mProblem);
    }
    Way way() const override { return Way::kInstance; }
    std::string describe() const override {
        return "instance \"" + mInstance + "\" in " + hwhost::settings().runtimeDir + " (" +
               wayName(way()) + ")";
    }
    sp<IHwCameraResourceService> service() override { return mService; }
    pid_t servicePid() override { return registeredPid(mInstance); }
    std::string problem() const override { return mProblem; }

  private:
    std::string mInstance;
    sp<IHwCameraResourceService> mService;
    std::string mProblem;
};

void removeTree(const std::string& path) {
    DIR* d = opendir(path.c_str());
    if (d != nullptr) {
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            const std::string child = path + "/" + name;
            struct stat st {};
            if (lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
                removeTree(child);
            } else {
                unlink(child.c_str());
            }
        }
        closedir(d);
    }
    rmdir(path.c_str());
}

// Runs `fn` on a thread that lives as long as the process. The parent-death signal of a forked
// child fires when the thread that forked it ends, not the process: checks run on threads of
// their own, so the supervisor is forked from here.
void onLongLivedThread(const std::function<void()>& fn) {
    struct Launcher {
        std::mutex lock;
        std::condition_variable changed;
        const std::function<void()>* job = nullptr;
    };
    static Launcher* launcher = [] {
        auto* l = new Launcher();
        std::thread([l] {
            std::unique_lock<std::mutex> g(l->lock);
            for (;;) {
                l->changed.wait(g, [&] { return l->job != nullptr; });
                (*l->job)();
                l->job = nullptr;
                l->changed.notify_all();
            }
        }).detach();
        return l;
    }();
    std::unique_lock<std::mutex> g(launcher->lock);
    launcher->changed.wait(g, [&] { return launcher->job == nullptr; });
    launcher->job = &fn;
    launcher->changed.notify_all();
    launcher->changed.wait(g, [&] { return launcher->job != &fn; });
}

// The started service's process group, for the exit paths that cannot reach the subject.
std::mutex gStartedLock;
std::vector<pid_t> gStartedGroups;
// The passthrough way's private directories (its manifest), removed at the end.
std::vector<std::string> gPassthroughDirs;

class StartedSubject : public Subject {
  public:
    StartedSubject(std::string command, std::string instance)
        : mCommand(std::move(command)), mInstance(std::move(instance)) {}
    ~StartedSubject() override {
        stopGroup();
        if (!mPrivateDir.empty()) removeTree(mPrivateDir);
    }

    bool start(std::string* why) {
        const char* tmp = std::getenv("TMPDIR");
        std::string base = tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp";
        std::string templ = base + "/camres-testkit-XXXXXX";
        if (mkdtemp(templ.data()) == nullptr) {
            *why = "cannot make a private directory under " + base + ": " + std::strerror(errno);
            return false;
        }
        mPrivateDir = templ;
        mRuntimeDir = mPrivateDir + "/rt";
        if (mkdir(mRuntimeDir.c_str(), 0700) != 0) {
            *why = "cannot make " + mRuntimeDir + ": " + std::strerror(errno);
            return false;
        }
        mStdoutPath = mPrivateDir + "/service.stdout";
        settingsForRemote(&mRuntimeDir);
        return launch(why);
    }

    Way way() const override { return Way::kStarted; }
    std::string describe() const override {
        return "instance \"" + mInstance + "\" of `" + mCommand + "` (" + wayName(way()) + ")";
    }
    sp<IHwCameraResourceService> service() override { return mService; }
    pid_t servicePid() override { return registeredPid(mInstance); }
    std::string problem() const override { return mProblem; }
    bool canRestart() const override { return true; }

    bool killService() override {
        const pid_t pid = servicePid();
        if (pid <= 0) return false;
        if (kill(pid, SIGKILL) != 0) return errno == ESRCH;
        // Gone once its /proc entry is, or it is a zombie its parent has not reaped yet.
        for (int i = 0; i < 5000; ++i) {
            if (!running(pid)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

    bool restartService(std::string* why) override {
        stopGroup();
        mService = nullptr;
        // The dead service's entry names a gone endpoint: a lookup treats it as absent.
        return launch(why);
    }

    int64_t serviceStdoutBytes() override {
        struct stat st {};
        return stat(mStdoutPath.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
    }

  private:
    // Until every thread of it has ended: a leader that is a zombie while other threads still
    // exit keeps its descriptors (its endpoint among them) open a moment longer.
    static bool running(pid_t pid) {
        char path[64];
        std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
        const int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        char buf[512];
        const ssize_t n = read(fd, buf, sizeof buf - 1);
        close(fd);
        if (n <= 0) return false;
        buf[n] = '\0';
        const char* paren = std::strrchr(buf, ')');
        const bool zombie = paren != nullptr && paren[1] == ' ' && paren[2] == 'Z';
        if (!zombie) return true;
        std::snprintf(path, sizeof path, "/proc/%d/task", static_cast<int>(pid));
        DIR* d = opendir(path);
        if (d == nullptr) return false;
        int threads = 0;
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] != '.') ++threads;
        }
        closedir(d);
        return threads > 1;
    }

    bool launch(std::string* why) {
        // Everything the children use is made before fork: after it only async-signal-safe calls.
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            if (std::strncmp(*e, "HWBINDER_RUNTIME_DIR=", 21) != 0) env.emplace_back(*e);
        }
        env.push_back("HWBINDER_RUNTIME_DIR=" + mRuntimeDir);
        std::vector<char*> envp;
        for (std::string& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string sh = "/bin/sh", dashC = "-c", cmd = mCommand;
        char* argv[] = {sh.data(), dashC.data(), cmd.data(), nullptr};
        const int out = open(mStdoutPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (out < 0) {
            *why = "cannot open " + mStdoutPath + ": " + std::strerror(errno);
            return false;
        }
        sigset_t supervised;
        sigemptyset(&supervised);
        sigaddset(&supervised, SIGTERM);
        sigaddset(&supervised, SIGCHLD);
        const pid_t parent = getpid();
        pid_t supervisor = -1;
        onLongLivedThread([&] { supervisor = forkSupervisor(parent, out, argv, envp.data(), supervised); });
        close(out);
        if (supervisor < 0) {
            *why = std::string("fork: ") + std::strerror(errno);
            return false;
        }
        setpgid(supervisor, supervisor);  // also here, so the group exists before we use it
        mGroup = supervisor;
        {
            std::lock_guard<std::mutex> l(gStartedLock);
            gStartedGroups.push_back(mGroup);
        }
        mService = lookUpRemote(mInstance, &mProblem);
        if (mService == nullptr) {
            *why = "`" + mCommand + "` did not serve it: " + mProblem;
            return false;
        }
        mProblem.clear();
        return true;
    }

    static pid_t forkSupervisor(pid_t parent, int out, char** argv, char** envp, const sigset_t& supervised) {
        // The signals the supervisor waits for stay blocked on this thread too: the child
        // inherits the mask of the thread that forks.
        sigset_t mine;
        pthread_sigmask(SIG_BLOCK, &supervised, &mine);
        const pid_t supervisor = fork();
        if (supervisor == 0) {
            // The group's leader: it outlives the shell, and when the kit dies (the parent-death
            // signal) or asks it to stop, it kills the whole group, itself included.
            setpgid(0, 0);
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != parent) _exit(1);
            const pid_t shell = fork();
            if (shell < 0) _exit(127);
            if (shell == 0) {
                pthread_sigmask(SIG_SETMASK, &mine, nullptr);
                dup2(out, STDOUT_FILENO);
                execve(argv[0], argv, envp);
                _exit(127);
            }
            for (;;) {
                int sig = 0;
                if (sigwait(&supervised, &sig) != 0) continue;
                if (sig == SIGTERM) {
                    kill(0, SIGKILL);
                    _exit(0);
                }
                while (waitpid(-1, nullptr, WNOHANG) > 0) {
                }
            }
        }
        pthread_sigmask(SIG_SETMASK, &mine, nullptr);
        return supervisor;
    }

    void stopGroup() {
        if (mGroup <= 0) return;
        kill(-mGroup, SIGKILL);
        while (waitpid(mGroup, nullptr, 0) < 0 && errno == EINTR) {
        }
        std::lock_guard<std::mutex> l(gStartedLock);
        for (auto it = gStartedGroups.begin(); it != gStartedGroups.end(); ++it) {
            if (*it == mGroup) {
                gStartedGroups.erase(it);
                break;
            }
        }
        mGroup = -1;
    }

    std::string mCommand;
    std::string mInstance;
    std::string mPrivateDir;
    std::string mRuntimeDir;
    std::string mStdoutPath;
    pid_t mGroup = -1;
    sp<IHwCameraResourceService> mService;
    std::string mProblem;
};

class LocalSubject : public Subject {
  public:
    LocalSubject(Way way, std::string name, sp<IHwCameraResourceService> service, std::string problem)
        : mWay(way), mName(std::move(name)), mService(std::move(service)), mProblem(std::move(problem)) {}
    Way way() const override { return mWay; }
    std::string describe() const override { return mName + " (" + wayName(mWay) + ")"; }
    sp<IHwCameraResourceService> service() override { return mService; }
    pid_t servicePid() override { return getpid(); }
    std::string problem() const override { return mProblem; }

  private:
    Way mWay;
    std::string mName;
    sp<IHwCameraResourceService> mService;
    std::string mProblem;
};

}  // namespace

bool setImplementationFactory(ImplementationFactory factory) {
    factorySlot() = factory;
    return true;
}

std::unique_ptr<Subject> makeInProcessSubject() {
    ImplementationFactory factory = factorySlot();
    if (factory == nullptr) {
        return std::make_unique<LocalSubject>(
            Way::kInProcess, "the team's implementation", nullptr,
            "no implementation: this binary was not built with camres_add_testkit, or gave no subject");
    }
    sp<IHwCameraResourceService> s = factory();
    return std::make_unique<LocalSubject>(
        Way::kInProcess, "camresTestkitMakeImplementation()", s,
        s == nullptr ? "camresTestkitMakeImplementation() answered null" : "");
}

std::unique_ptr<Subject> makeInstanceSubject(const std::string& instance) {
    return std::make_unique<InstanceSubject>(instance);
}

std::unique_ptr<Subject> makeStartedSubject(const std::string& command, const std::string& instance,
                                            std::string* why) {
    auto s = std::make_unique<StartedSubject>(command, instance);
    if (!s->start(why)) return nullptr;
    return s;
}

std::unique_ptr<Subject> makePassthroughSubject(const std::string& dir, const std::string& instance,
                                                std::string* why) {
    char resolved[PATH_MAX];
    if (realpath(dir.c_str(), resolved) == nullptr) {
        *why = "cannot use " + dir + ": " + std::strerror(errno);
        return nullptr;
    }
    const std::string library = std::string(resolved) + "/" + kImplLibrary;
    struct stat st {};
    if (stat(library.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        *why = "no implementation library " + library + (errno != 0 ? std::string(": ") + std::strerror(errno) : "");
        return nullptr;
    }
    // Only that directory is searched, and the kit asks the loader itself: no lookup, so no
    // registered instance and no fallback can stand in for the library. The instance is also
    // declared passthrough in a manifest of the kit's own, so the runtime in this process answers
    // for it as a device whose manifest declares it would.
    const char* tmp = std::getenv("TMPDIR");
    std::string privateDir = std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/camres-testkit-XXXXXX";
    if (mkdtemp(privateDir.data()) == nullptr) {
        *why = "cannot make a private directory: " + std::string(std::strerror(errno));
        return nullptr;
    }
    const std::string manifest = privateDir + "/manifest";
    {
        const std::string line = std::string(IHwCameraResourceService::descriptor) + "/" + instance + " passthrough\n";
        const int fd = open(manifest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 || write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            *why = "cannot write " + manifest + ": " + std::strerror(errno);
            if (fd >= 0) close(fd);
            removeTree(privateDir);
            return nullptr;
        }
        close(fd);
    }
    gPassthroughDirs.push_back(privateDir);
    hwhost::Settings s = hwhost::settings();
    s.passthroughPath = {resolved};
    s.manifestPath = manifest;
    s.passthroughFallback = false;
    hwhost::setSettings(s);
    const sp<IBase> base =
        hwhost::getPassthroughService(IHwCameraResourceService::descriptor, instance, false, ANDROID_LOG_ERROR);
    if (base == nullptr) {
        *why = library + " gave no implementation of \"" + instance + "\" (the line above says why)";
        return nullptr;
    }
    sp<IHwCameraResourceService> service = IHwCameraResourceService::castFrom(base);
    if (service == nullptr) {
        *why = library + " answered an object that is not an " + std::string(IHwCameraResourceService::descriptor);
        return nullptr;
    }
    return std::make_unique<LocalSubject>(Way::kPassthrough, library + " instance \"" + instance + "\"",
                                          service, "");
}

void stopStartedServices() {
    std::lock_guard<std::mutex> l(gStartedLock);
    for (const std::string& d : gPassthroughDirs) removeTree(d);
    gPassthroughDirs.clear();
    for (pid_t g : gStartedGroups) {
        kill(-g, SIGKILL);
        while (waitpid(g, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    gStartedGroups.clear();
}

}  // namespace camres_testkit
