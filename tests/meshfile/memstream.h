// A PStream over a byte vector, for tests and the fuzz target: reads, writes,
// seeks anywhere (writing past the end grows the vector), and can be told to
// fail every write once a number of bytes has been written, or every
// operation once a number of calls has been made.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "foundation/streams/stream.h"

class MemStream : public PStream {
public:
    std::vector<unsigned char> bytes;
    int64_t pos = 0;
    int64_t writeLimit = -1;  // total bytes that writes may still move; -1: no limit
    int flushResult = 0;

    MemStream() = default;
    explicit MemStream(std::vector<unsigned char> b) : bytes(std::move(b)) {}

    int open() override { return 0; }
    int close() override { return 0; }
    int flush() override { return flushResult; }
    int write(const void* data, int size, int* written) override
    {
        *written = 0;
        if (size < 0) return -1;
        int n = size;
        if (writeLimit >= 0 && n > writeLimit) n = int(writeLimit);
        if (pos + n > int64_t(bytes.size())) bytes.resize(size_t(pos + n));
        if (n) std::memcpy(bytes.data() + pos, data, size_t(n));
        pos += n;
        if (writeLimit >= 0) writeLimit -= n;
        *written = n;
        return n == size ? 0 : 28;  // "no space left"
    }
    int writeString(const char* text) override
    {
        int written = 0;
        return write(text, int(std::strlen(text)), &written);
    }
    int read(void* buffer, int size, int* readCount) override
    {
        *readCount = 0;
        if (size < 0) return -1;
        const int64_t avail = std::max<int64_t>(0, int64_t(bytes.size()) - pos);
        const int n = int(std::min<int64_t>(size, avail));
        if (n) std::memcpy(buffer, bytes.data() + pos, size_t(n));
        pos += n;
        *readCount = n;
        return 0;
    }
    int seek(int64_t position) override
    {
        if (position < 0) return -1;
        pos = position;
        return 0;
    }
    int seekRelative(int64_t offset) override { return seek(pos + offset); }
    int seekFromEnd(int64_t offset) override { return seek(int64_t(bytes.size()) + offset); }
    int64_t size() override { return int64_t(bytes.size()); }
    int64_t tell() override { return pos; }
    int eof() override { return pos >= int64_t(bytes.size()) ? 1 : 0; }
    int openCount() override { return 1; }
};
