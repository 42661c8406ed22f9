// StringBuilder: collects text piece by piece in one growing buffer and hands
// it out as a CharString.
//
// Growth: every append first ensures a capacity of length + added + 1 bytes.
// When more is needed, the new capacity is that need rounded up to a multiple
// of the chunk; with a growth factor, at least the old capacity x growth
// (rounded up to the chunk as well). So with chunk 16 and no growth, 20
// characters in an empty builder take 32 bytes; with growth 2, a builder of
// capacity 32 that needs 40 grows to 64.
//
// chunk is at least 16; growth is 0 (off) or a factor above 1, at most 1024.
// The buffer is null until the first need; once it exists the text is always
// terminated. A failed allocation throws ZkUtils::ExceptionMsg and leaves the
// builder as it was.
#pragma once

#include "foundation/core/charstring.h"
#include "foundation/printf_format.h"

#include <cstdint>

class StringBuilder {
public:
    explicit StringBuilder(int64_t chunk = 16, float growth = 0.0f);
    StringBuilder(const StringBuilder& other);
    StringBuilder& operator=(const StringBuilder& other);
    ~StringBuilder() { freeMem(); }

    // Frees the own buffer; when other has one, takes its chunk and growth and
    // copies its text into a buffer of its capacity (rounded up to the chunk).
    void copyFrom(const StringBuilder& other);

    void setChunk(int64_t chunk);   // values up to 16 give 16
    void setGrowth(float growth);   // values up to 1 turn growth off; capped at 1024
    int64_t getChunk() const { return chunk_; }
    float getGrowth() const { return growth_; }

    // Null or empty texts, n <= 0 and NUL chars add nothing.
    StringBuilder& append(const char* text);
    StringBuilder& append(const char* text, int64_t n);  // at most n characters
    StringBuilder& append(const CharString& text);
    StringBuilder& append(const StringBuilder& other);   // its bytes as they are
    StringBuilder& appendChar(char c);
    StringBuilder& appendChar(char c, int64_t count);
    StringBuilder& appendf(const char* format, ...) ZK_PRINTF_FORMAT(2, 3);
    StringBuilder& appendInt(int32_t value, int base = 10);
    StringBuilder& appendInt(int64_t value, int base = 10);

    const char* data() const { return data_; }
    int64_t length() const { return length_; }
    int64_t capacity() const { return capacity_; }

    // A new handle holding the text (at most 2147483646 characters); an empty
    // handle when there is no buffer.
    CharString toCharString() const;
    // Without a buffer, or with a capacity below n: makes room for n (the text
    // stays). Otherwise 0 <= n < length cuts the text to n characters.
    void truncate(int64_t n);
    // Empties the text (allocating one chunk when there is no buffer) and
    // returns the buffer.
    char* clear();
    // Frees the buffer; capacity and length become 0.
    void freeMem();
    // Makes the capacity at least `needed` bytes by the growth rule.
    void reserve(int64_t needed);

private:
    char* grow(int64_t added);   // room for added more characters; returns the end
    void appendBytes(const char* bytes, int64_t n);

    int64_t chunk_ = 16;
    float growth_ = 0.0f;
    int64_t capacity_ = 0;
    int64_t length_ = 0;
    char* data_ = nullptr;
};
