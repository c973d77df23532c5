// What tests read of files and of /proc: a whole file, and another process's open descriptors
// and resident memory.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace camres_test {

// The whole file, or "" when it cannot be read.
inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

// Descriptors open in process `pid`.
inline size_t countFdsOf(pid_t pid) {
    size_t n = 0;
    const std::string path = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = opendir(path.c_str());
    if (d == nullptr) return 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
    return n;
}

// Resident memory of process `pid`, in KiB.
inline size_t residentKib(pid_t pid) {
    FILE* f = fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    if (f == nullptr) return 0;
    char line[256];
    size_t kib = 0;
    while (fgets(line, sizeof(line), f) != nullptr) {
        if (sscanf(line, "VmRSS: %zu kB", &kib) == 1) break;
    }
    fclose(f);
    return kib;
}

}  // namespace camres_test
