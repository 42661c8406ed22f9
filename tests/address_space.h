// A limit on the address space of a test's child process, so that what
// needs more (a thread's stack, a large block) cannot be had, while what the
// process already holds stays.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

namespace address_space {

// Current size of the address space in bytes; -1 when it cannot be read.
inline long long used()
{
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return -1;
    long long pages = -1;
    if (std::fscanf(f, "%lld", &pages) != 1) pages = -1;
    std::fclose(f);
    return pages < 0 ? -1 : pages * sysconf(_SC_PAGESIZE);
}

// Bytes of it that are resident (touched and not paged out); -1 when they
// cannot be read.
inline long long resident()
{
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return -1;
    long long size = 0, pages = -1;
    if (std::fscanf(f, "%lld %lld", &size, &pages) != 2) pages = -1;
    std::fclose(f);
    return pages < 0 ? -1 : pages * sysconf(_SC_PAGESIZE);
}

// Limits the address space to its current size plus `room` bytes; false when
// the size cannot be read or the limit cannot be set.
inline bool limitToUsedPlus(long long room)
{
    const long long now = used();
    if (now < 0) return false;
    rlimit limit;
    limit.rlim_cur = limit.rlim_max = rlim_t(now + room);
    return setrlimit(RLIMIT_AS, &limit) == 0;
}

} // namespace address_space
