// The fuzzers' seed generator writes the same seeds on every run, so regenerating them leaves
// the committed corpora unchanged unless the wire form itself changed.
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>

#include "ProcFiles.h"

extern char** environ;

namespace {

// A scratch fuzz folder with the seed folders the generator writes into.
class FuzzFolder {
  public:
    FuzzFolder() {
        char pattern[] = "/tmp/camres-seeds-XXXXXX";
        const char* made = mkdtemp(pattern);
        EXPECT_NE(made, nullptr);
        mPath = made != nullptr ? made : "/nonexistent";
        for (const char* target : {"base", "proxy", "stub"}) {
            const std::string dir = mPath + "/" + target;
            EXPECT_EQ(mkdir(dir.c_str(), 0700), 0);
            EXPECT_EQ(mkdir((dir + "/seeds").c_str(), 0700), 0);
        }
    }
    ~FuzzFolder() {
        nftw(
            mPath.c_str(),
            [](const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); },
            16, FTW_DEPTH | FTW_PHYS);
    }
    FuzzFolder(const FuzzFolder&) = delete;
    FuzzFolder& operator=(const FuzzFolder&) = delete;

    const std::string& path() const { return mPath; }

    // "<target>/<seed>" to the seed's bytes.
    std::map<std::string, std::string> seeds() const {
        std::map<std::string, std::string> out;
        for (const char* target : {"base", "proxy", "stub"}) {
            const std::string dir = mPath + "/" + target + "/seeds";
            DIR* d = opendir(dir.c_str());
            if (d == nullptr) continue;
            while (const dirent* e = readdir(d)) {
                const std::string name = e->d_name;
                if (name == "." || name == "..") continue;
                out[std::string(target) + "/" + name] = camres_test::readFile(dir + "/" + name);
            }
            closedir(d);
        }
        return out;
    }

  private:
    std::string mPath;
};

// The generator's exit status, its list of written files sent to /dev/null.
int generate(const std::string& folder) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    char* argv[] = {const_cast<char*>(CAMRES_SEEDGEN), const_cast<char*>(folder.c_str()), nullptr};
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, CAMRES_SEEDGEN, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SeedGenTest, EveryRunWritesTheSameSeeds) {
    FuzzFolder first, second;
    ASSERT_EQ(generate(first.path()), 0);
    ASSERT_EQ(generate(second.path()), 0);
    const std::map<std::string, std::string> a = first.seeds();
    const std::map<std::string, std::string> b = second.seeds();
    // Every method of the interface and of the base interface has its seeds.
    EXPECT_GT(a.size(), 30u);
    EXPECT_TRUE(a.count("proxy/getDebugInfo") == 1 && a.count("base/getDebugInfo") == 1);
    ASSERT_EQ(a.size(), b.size());
    for (const auto& [name, bytes] : a) {
        SCOPED_TRACE(name);
        const auto other = b.find(name);
        ASSERT_NE(other, b.end());
        EXPECT_EQ(bytes, other->second) << "the seed differs between two runs";
    }
}

}  // namespace
