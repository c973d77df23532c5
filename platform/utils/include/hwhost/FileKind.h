// What kind of file a mode names, in words, for messages that refuse a file that is not
// a regular one.
#pragma once

#include <sys/stat.h>

namespace hwhost {

inline const char* fileKindName(mode_t mode) {
    switch (mode & S_IFMT) {
        case S_IFREG:
            return "a regular file";
        case S_IFDIR:
            return "a directory";
        case S_IFIFO:
            return "a FIFO";
        case S_IFCHR:
            return "a character device";
        case S_IFBLK:
            return "a block device";
        case S_IFSOCK:
            return "a socket";
        case S_IFLNK:
            return "a symbolic link";
        default:
            return "not a file";
    }
}

}  // namespace hwhost
