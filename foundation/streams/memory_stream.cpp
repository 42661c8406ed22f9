// PBufStream and PMemStream. A PMemStream keeps current_ on the chunk that
// holds position_ (chunk number position_ / chunkSize_); a write that ends on
// a chunk boundary already links the following chunk, so every position from
// 0 to the size has its chunk.
#include "foundation/streams/memory_stream.h"

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Returns -1 for null text; otherwise it hands strlen(text) bytes to the stream's own write and
// returns that write's result, dropping the count.
int writeText(PStream& stream, const char* text) {
    if (!text)
        return -1;
    int written = 0;
    return stream.write(text, static_cast<int>(std::strlen(text)), &written);
}

}  // namespace

// ---------------------------------------------------------------------------
// PBufStream

PBufStream::~PBufStream() {
    freeOwned();
}

// Only an owned buffer is freed; a borrowed one is just let go. The position is not reset here, so
// callers decide whether it survives.
void PBufStream::freeOwned() {
    if (owns_)
        std::free(buffer_);
    buffer_ = nullptr;
    size_ = 0;
}

int PBufStream::setBuffer(char* data, int size) {
    freeOwned();
    buffer_ = data;
    // A null buffer or a size of 0 or less leaves an empty stream, so reads hit eof and writes
    // find no room.
    size_ = data && size > 0 ? size : 0;
    owns_ = false;
    return 0;
}

int PBufStream::allocate(int size) {
    freeOwned();
    // Marked owned before the size check, so a failed allocate leaves an empty owned stream whose
    // null buffer freeOwned can free.
    owns_ = true;
    position_ = 0;
    if (size < 0)
        return -1;
    // A request of 0 still gets 1 byte, so a successful allocate never leaves buffer_ null.
    buffer_ = static_cast<char*>(std::calloc(size > 0 ? size : 1, 1));
    if (!buffer_)
        return -1;
    size_ = size;
    return 0;
}

int PBufStream::open() {
    ++openCount_;
    position_ = 0;
    return 0;
}

int PBufStream::close() {
    --openCount_;
    return 0;
}

int PBufStream::flush() {
    return 0;
}

int PBufStream::write(const void* data, int size, int* written) {
    int scratch = 0;
    if (!written)
        written = &scratch;
    *written = 0;
    if (size < 0 || (size > 0 && !data))
        return -1;
    // A position at or past size_ gives no room. For example, size 10, position 7, write 5: room
    // 3, count 3, *written 3, result -1.
    const int64_t room = position_ < size_ ? size_ - position_ : 0;
    const int count = static_cast<int>(std::min<int64_t>(size, room));
    if (count > 0) {
        std::memcpy(buffer_ + position_, data, static_cast<size_t>(count));
        position_ += count;
    }
    *written = count;
    return count == size ? 0 : -1;
}

int PBufStream::writeString(const char* text) {
    return writeText(*this, text);
}

int PBufStream::read(void* buffer, int size, int* readCount) {
    int scratch = 0;
    if (!readCount)
        readCount = &scratch;
    *readCount = 0;
    // At the end even a read of 0 bytes fails with -1.
    if (eof() || size < 0 || (size > 0 && !buffer))
        return -1;
    const int count = static_cast<int>(std::min<int64_t>(size, size_ - position_));
    if (count > 0) {
        std::memcpy(buffer, buffer_ + position_, static_cast<size_t>(count));
        position_ += count;
    }
    *readCount = count;
    return 0;
}

int PBufStream::seek(int64_t position) {
    if (position < 0 || position > size_)
        return -1;
    position_ = position;
    return 0;
}

int PBufStream::seekRelative(int64_t offset) {
    // The overflow test comes before the addition, so position_ + offset is never computed when it
    // would overflow int64.
    if (offset > 0 ? position_ > INT64_MAX - offset : position_ < INT64_MIN - offset)
        return -1;
    return seek(position_ + offset);
}

int PBufStream::seekFromEnd(int64_t offset) {
    if (offset < 0 || offset >= size_)
        return -1;
    // For example, size 10, offset 3 gives position 6, and offset 0 gives 9, the last byte.
    position_ = size_ - offset - 1;
    return 0;
}

// ---------------------------------------------------------------------------
// PMemStream

PMemStream::PMemStream(int chunkSize) : chunkSize_(chunkSize) {
    assert(chunkSize > 0);
}

PMemStream::~PMemStream() {
    freeChunks();
}

PMemStream::Chunk* PMemStream::newChunk() {
    Chunk* chunk = new Chunk{nullptr, nullptr};
    // A failed data allocation frees the Chunk and throws, so the caller never sees a half-made
    // chunk.
    chunk->data = new (std::nothrow) char[static_cast<size_t>(chunkSize_)];
    if (!chunk->data) {
        delete chunk;
        throw std::bad_alloc();
    }
    return chunk;
}

void PMemStream::freeChunks() {
    for (Chunk* c = first_; c;) {
        Chunk* next = c->next;
        delete[] c->data;
        delete c;
        c = next;
    }
    first_ = current_ = nullptr;
}

int PMemStream::reset(bool freeMemory) {
    if (freeMemory)
        freeChunks();
    // Without freeMemory the chain is kept and overwritten by later writes; current_ = first_
    // matches position 0.
    current_ = first_;
    size_ = 0;
    position_ = 0;
    return 0;
}

int PMemStream::writeTo(PStream* target) {
    if (!target)
        return -1;
    int64_t left = size_;
    // For example, chunkSize 4, size 10: writes of 4, 4 and 2 bytes. A chain shorter than size_
    // ends in -1.
    for (Chunk* c = first_; left > 0; c = c->next) {
        if (!c)
            return -1;
        const int n = static_cast<int>(std::min(left, chunkSize_));
        int written = 0;
        const int result = target->write(c->data, n, &written);
        if (result != 0)
            return result;
        if (written != n)
            return -1;
        left -= n;
    }
    return 0;
}

int PMemStream::open() {
    if (isOpen_)
        return -1;
    position_ = 0;
    current_ = first_;
    isOpen_ = 1;
    return 0;
}

int PMemStream::close() {
    isOpen_ = 0;
    return 0;
}

int PMemStream::flush() {
    return 0;
}

int PMemStream::write(const void* data, int size, int* written) {
    int scratch = 0;
    if (!written)
        written = &scratch;
    *written = 0;
    if (size < 0 || (size > 0 && !data))
        return -1;
    if (size == 0)
        return 0;
    // After reset(true) no chunk exists, so the first write makes one. If current_ is null while
    // chunks exist, seek finds it again from position_.
    if (!first_)
        current_ = first_ = newChunk();
    else if (!current_ && seek(position_) != 0)
        return -1;
    const char* src = static_cast<const char*>(data);
    int64_t left = size;
    while (left > 0) {
        const int64_t inChunk = position_ % chunkSize_;
        const int64_t n = std::min(left, chunkSize_ - inChunk);
        std::memcpy(current_->data + inChunk, src, static_cast<size_t>(n));
        src += n;
        left -= n;
        // A copy that fills the chunk links and moves to the next one at once. For example,
        // chunkSize 4, position 2, write 6: 2 bytes into chunk 0, 4 into chunk 1, and chunk 2 is
        // linked, ending at position 8.
        if (inChunk + n == chunkSize_) {
            if (!current_->next)
                current_->next = newChunk();
            current_ = current_->next;
        }
        position_ += n;
        // A write after seeking back overwrites bytes but never shrinks the size.
        size_ = std::max(size_, position_);
        *written += static_cast<int>(n);
    }
    return 0;
}

int PMemStream::writeString(const char* text) {
    return writeText(*this, text);
}

int PMemStream::read(void* buffer, int size, int* readCount) {
    int scratch = 0;
    if (!readCount)
        readCount = &scratch;
    *readCount = 0;
    if (size < 0 || (size > 0 && !buffer))
        return -1;
    // Past or at the end this gives 0 bytes with result 0, unlike PBufStream's -1.
    int64_t left = std::min<int64_t>(size, size_ - position_);
    if (left <= 0)
        return 0;
    if (!current_ && seek(position_) != 0)
        return -1;
    char* dst = static_cast<char*>(buffer);
    while (left > 0) {
        if (!current_)
            return -1;
        const int64_t inChunk = position_ % chunkSize_;
        const int64_t n = std::min(left, chunkSize_ - inChunk);
        std::memcpy(dst, current_->data + inChunk, static_cast<size_t>(n));
        dst += n;
        left -= n;
        if (inChunk + n == chunkSize_)
            current_ = current_->next;
        position_ += n;
        *readCount += static_cast<int>(n);
    }
    return 0;
}

int PMemStream::seek(int64_t position) {
    if (position < 0 || position > size_)
        return -1;
    Chunk* c = first_;
    // Follows position / chunkSize links from first_. For example, chunkSize 4, position 9 follows
    // 2 links, to chunk 2.
    for (int64_t i = position / chunkSize_; i > 0; --i) {
        if (!c)
            return -2;
        c = c->next;
    }
    // A null chunk is allowed only with no chain at all, where size 0 forces position 0.
    if (!c && first_)
        return -2;
    current_ = c;
    position_ = position;
    return 0;
}

int PMemStream::seekRelative(int64_t offset) {
    if (offset > 0 ? position_ > INT64_MAX - offset : position_ < INT64_MIN - offset)
        return -1;
    return seek(position_ + offset);
}

int PMemStream::seekFromEnd(int64_t offset) {
    if (offset < 0 || offset > size_)
        return -1;
    // Offset 0 reaches the end itself, one past PBufStream's seekFromEnd.
    return seek(size_ - offset);
}
