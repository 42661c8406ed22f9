// Owners of what the system hands out: a folder listing (opendir), a C
// stream (fopen), a file descriptor and a text the C library allocated
// (realpath, getcwd). Each lets go of what it holds when its block ends,
// however it ends: a road that throws while one is held (memory running out
// while a text is built or a container grows, a callback that throws) leaks
// nothing. Not for signal handlers: closing a listing or a stream is not
// async-signal-safe.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

struct ClosesListing {
    void operator()(DIR* listing) const noexcept { ::closedir(listing); }
};
// A folder listing from opendir; null when the folder could not be opened.
using ListingHandle = std::unique_ptr<DIR, ClosesListing>;

struct ClosesStream {
    void operator()(std::FILE* stream) const noexcept { std::fclose(stream); }
};
// A C stream from fopen; null when the file could not be opened.
using StreamHandle = std::unique_ptr<std::FILE, ClosesStream>;

struct FreesSystemText {
    void operator()(char* text) const noexcept { std::free(text); }
};
// A text the C library allocated with malloc for the caller (realpath,
// getcwd with no buffer); null when the call failed.
using SystemText = std::unique_ptr<char, FreesSystemText>;

// A file descriptor, closed when the block ends unless released; -1 holds
// none.
class DescriptorHandle {
public:
    explicit DescriptorHandle(int fd = -1) noexcept : fd_(fd) {}
    ~DescriptorHandle()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    DescriptorHandle(const DescriptorHandle&) = delete;
    DescriptorHandle& operator=(const DescriptorHandle&) = delete;

    int get() const noexcept { return fd_; }
    // The descriptor, no longer closed here.
    int release() noexcept
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};
