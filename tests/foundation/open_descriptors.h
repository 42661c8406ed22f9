// The descriptors the process holds open, as /proc/self/fd lists them (files,
// folder listings, anonymous files, pipes, sockets alike): each number with
// what it leads to, so that a test can require a step to leave exactly the
// set it found, on every road a sweep of failing allocations takes.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

#include <dirent.h>
#include <unistd.h>

namespace open_descriptors {

// Number -> the link text of /proc/self/fd/<number> ("/tmp/x", "/memfd:name
// (deleted)", "pipe:[123]").
using Set = std::map<int, std::string>;

// The descriptors open now, the listing's own left out. Allocates: call it
// with nothing armed to fail.
inline Set now()
{
    Set open;
    DIR* listing = ::opendir("/proc/self/fd");
    if (!listing) {
        ADD_FAILURE() << "/proc/self/fd cannot be listed";
        return open;
    }
    const int own = ::dirfd(listing);
    while (const dirent* e = ::readdir(listing)) {
        char* end = nullptr;
        const long n = std::strtol(e->d_name, &end, 10);
        if (end == e->d_name || *end || n == own) continue;
        char target[512];
        const ssize_t size = ::readlink((std::string("/proc/self/fd/") + e->d_name).c_str(), target, sizeof target);
        open[int(n)] = size >= 0 ? std::string(target, size_t(size)) : std::string("?");
    }
    ::closedir(listing);
    return open;
}

} // namespace open_descriptors
