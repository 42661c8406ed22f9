// Streams over memory: PBufStream over one buffer, PMemStream over a chain of
// fixed-size chunks that grows as it is written.
//
// Results follow PStream (stream.h): 0 on success, -1 for a failure the
// stream detects itself; counts of moved bytes are reported also on failure.
// Neither stream takes a lock: one thread at a time.
#pragma once

#include "foundation/streams/stream.h"

#include <cstdint>

// A stream over one buffer, owned (allocate) or borrowed (setBuffer). Writes
// never grow it: a write that does not fit writes what fits and returns -1.
class PBufStream : public PStream {
public:
    PBufStream() = default;
    ~PBufStream() override;
    PBufStream(const PBufStream&) = delete;
    PBufStream& operator=(const PBufStream&) = delete;

    // Frees an owned buffer and borrows data (size bytes); the position is
    // left as it was. Always 0.
    int setBuffer(char* data, int size);
    char* getBuffer() const { return buffer_; }
    // Frees an owned buffer and allocates size bytes (owned, zero-filled);
    // position 0. 0, or -1 for a negative size or when no memory can be had
    // (the stream is then empty).
    int allocate(int size);

    // open: openCount + 1 and position 0; close: openCount - 1. Both 0.
    int open() override;
    int close() override;
    int flush() override;
    // Writes min(size, room left); -1 when fewer than size bytes fit.
    int write(const void* data, int size, int* written) override;
    int writeString(const char* text) override;
    // At the end: count 0 and -1. Else min(size, bytes left), 0.
    int read(void* buffer, int size, int* readCount) override;
    // Positions 0 .. size (the end itself included).
    int seek(int64_t position) override;
    int seekRelative(int64_t offset) override;
    // Offset 0 is the last byte: position = size - offset - 1, for
    // 0 <= offset < size; -1 otherwise.
    int seekFromEnd(int64_t offset) override;
    int64_t size() override { return size_; }
    int64_t tell() override { return position_; }
    int eof() override { return position_ >= size_ ? 1 : 0; }
    int openCount() override { return openCount_; }

private:
    void freeOwned();

    int openCount_ = 0;
    int64_t position_ = 0;
    char* buffer_ = nullptr;
    int64_t size_ = 0;
    bool owns_ = true;
};

// A growing in-memory stream of chunks of chunkSize bytes, made by the first
// write that needs them. Writes work whether or not the stream is open and
// never refuse (short of memory, when the allocator throws). The size is the
// highest position ever written.
class PMemStream : public PStream {
public:
    // chunkSize must be positive.
    explicit PMemStream(int chunkSize);
    ~PMemStream() override;
    PMemStream(const PMemStream&) = delete;
    PMemStream& operator=(const PMemStream&) = delete;

    // Size and position 0; freeMemory also frees every chunk, else they are
    // kept for reuse. Always 0.
    int reset(bool freeMemory);
    // Writes the stream's bytes, chunk by chunk, to target. 0 when every
    // byte was written; the target's error, or -1 when it took fewer bytes
    // than handed over or the chunks end early.
    int writeTo(PStream* target);

    // -1 when already open; else position 0 and 0.
    int open() override;
    int close() override;
    int flush() override;
    int write(const void* data, int size, int* written) override;
    int writeString(const char* text) override;
    // Reads min(size, bytes left); 0 also when nothing is left.
    int read(void* buffer, int size, int* readCount) override;
    // Positions 0 .. size; -2 when a chunk is missing on the way.
    int seek(int64_t position) override;
    int seekRelative(int64_t offset) override;
    // Position = size - offset, for 0 <= offset <= size; -1 otherwise.
    int seekFromEnd(int64_t offset) override;
    int64_t size() override { return size_; }
    int64_t tell() override { return position_; }
    int eof() override { return position_ == size_ ? 1 : 0; }
    // 1 while open, else 0.
    int openCount() override { return isOpen_; }

private:
    struct Chunk {
        char* data;
        Chunk* next;
    };
    Chunk* newChunk();
    void freeChunks();

    Chunk* first_ = nullptr;
    int64_t size_ = 0;
    Chunk* current_ = nullptr;  // the chunk holding position_
    int64_t position_ = 0;
    int isOpen_ = 0;
    int64_t chunkSize_;
};
