// Growing text buffer; see stringbuilder.h for the growth rule.
#include "foundation/text/stringbuilder.h"

#include "foundation/core/error.h"
#include "foundation/text/textnumbers.h"

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

namespace {

// Chunk and capacity stay at most a quarter of the int64 range, so roundUp's value + chunk - 1 and
// the growth target cannot overflow.
constexpr int64_t kMaxCapacity = INT64_MAX / 4;

[[noreturn]] void throwNoMemory() {
    throw ZkUtils::ExceptionMsg("[StringBuilder] Could not allocate memory");
}

// Rounds value up to a multiple of chunk: roundUp(21, 16) is 32, and roundUp(32, 16) stays 32.
int64_t roundUp(int64_t value, int64_t chunk) {
    return (value + chunk - 1) / chunk * chunk;
}

}  // namespace

StringBuilder::StringBuilder(int64_t chunk, float growth) {
    // The setters clamp the arguments: StringBuilder(4, 1.0f) gets chunk 16 and no growth.
    setChunk(chunk);
    setGrowth(growth);
}

StringBuilder::StringBuilder(const StringBuilder& other)
    : chunk_(other.chunk_), growth_(other.growth_) {
    copyFrom(other);
}

StringBuilder& StringBuilder::operator=(const StringBuilder& other) {
    if (this != &other)
        copyFrom(other);
    return *this;
}

void StringBuilder::copyFrom(const StringBuilder& other) {
    if (this == &other)
        return;
    freeMem();
    if (!other.data_)
        return;
    // The result is never below other's capacity, which already holds its text and terminator, so
    // the copy and the terminator fit.
    const int64_t cap = roundUp(other.capacity_, other.chunk_);
    char* fresh = new (std::nothrow) char[size_t(cap)];
    if (!fresh)
        throwNoMemory();
    std::memcpy(fresh, other.data_, size_t(other.length_));
    fresh[other.length_] = 0;
    chunk_ = other.chunk_;
    growth_ = other.growth_;
    data_ = fresh;
    capacity_ = cap;
    length_ = other.length_;
}

void StringBuilder::setChunk(int64_t chunk) {
    chunk_ = chunk > 16 ? (chunk > kMaxCapacity ? kMaxCapacity : chunk) : 16;
}

void StringBuilder::setGrowth(float growth) {
    growth_ = growth > 1.0f ? (growth > 1024.0f ? 1024.0f : growth) : 0.0f;
}

void StringBuilder::reserve(int64_t needed) {
    // A buffer that is already large enough is kept, so reserve never shrinks.
    if (data_ && needed <= capacity_)
        return;
    if (needed < 1)
        needed = 1;
    if (needed > kMaxCapacity)
        throwNoMemory();
    int64_t cap = roundUp(needed, chunk_);
    // The growth target applies only once a buffer exists: with capacity 32 and growth 2, a need
    // of 40 gives roundUp(40, 16) = 48, then the target 64 wins.
    if (growth_ > 0.0f && capacity_ > 0) {
        const double target = double(capacity_) * double(growth_);
        if (target < double(kMaxCapacity) && int64_t(target) > cap)
            cap = roundUp(int64_t(target), chunk_);
    }
    char* fresh = new (std::nothrow) char[size_t(cap)];
    if (!fresh)
        throwNoMemory();
    if (data_)
        std::memcpy(fresh, data_, size_t(length_));
    else
        length_ = 0;
    fresh[length_] = 0;
    // The old buffer is freed only after the new one exists and holds the text, so a failed
    // allocation leaves the text intact.
    delete[] data_;
    data_ = fresh;
    capacity_ = cap;
}

char* StringBuilder::grow(int64_t added) {
    // The check comes before the sum is formed, so length_ + added + 1 cannot overflow.
    if (added > kMaxCapacity - length_ - 1)
        throwNoMemory();
    reserve(length_ + added + 1);
    return data_ + length_;
}

void StringBuilder::appendBytes(const char* bytes, int64_t n) {
    char* end = grow(n);
    std::memcpy(end, bytes, size_t(n));
    length_ += n;
    data_[length_] = 0;
}

StringBuilder& StringBuilder::append(const char* text) {
    if (text && *text)
        appendBytes(text, int64_t(std::strlen(text)));
    return *this;
}

StringBuilder& StringBuilder::append(const char* text, int64_t n) {
    // strnlen stops at the first NUL, so at most n bytes are copied and none past the text's
    // terminator.
    if (text && *text && n > 0)
        appendBytes(text, int64_t(strnlen(text, size_t(n))));
    return *this;
}

StringBuilder& StringBuilder::append(const CharString& text) {
    return append(text.cStr());
}

StringBuilder& StringBuilder::append(const StringBuilder& other) {
    if (other.data_ && other.length_ > 0) {
        // Appending to itself goes through a copy because appendBytes may reallocate and free the
        // buffer it would be reading.
        if (&other == this) {
            const StringBuilder copy(other);
            appendBytes(copy.data_, copy.length_);
        } else {
            appendBytes(other.data_, other.length_);
        }
    }
    return *this;
}

StringBuilder& StringBuilder::appendChar(char c) {
    if (c != 0)
        appendBytes(&c, 1);
    return *this;
}

StringBuilder& StringBuilder::appendChar(char c, int64_t count) {
    if (c == 0 || count <= 0)
        return *this;
    char* end = grow(count);
    std::memset(end, c, size_t(count));
    length_ += count;
    data_[length_] = 0;
    return *this;
}

StringBuilder& StringBuilder::appendf(const char* format, ...) {
    if (!format || !*format)
        return *this;
    va_list args;
    va_start(args, format);
    // The list is read twice, to measure and to write: each pass gets a copy.
    va_list measure;
    va_copy(measure, args);
    // The text is measured with a null buffer; a negative result from a format error, or 0,
    // appends nothing.
    const int n = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (n > 0) {
        char* end = grow(n);
        // grow reserved n + 1 bytes, so vsnprintf writes all n characters and the terminator.
        std::vsnprintf(end, size_t(n) + 1, format, args);
        length_ += n;
    }
    va_end(args);
    return *this;
}

StringBuilder& StringBuilder::appendInt(int32_t value, int base) {
    // 34 bytes hold an int32 in base 2: 32 digits, a sign and the terminator; the 66 below does
    // the same for int64.
    char buf[34];
    return append(intToText(value, buf, base, sizeof buf));
}

StringBuilder& StringBuilder::appendInt(int64_t value, int base) {
    char buf[66];
    return append(int64ToText(value, buf, base, sizeof buf));
}

CharString StringBuilder::toCharString() const {
    CharString out;
    if (!data_)
        return out;
    // The length is cut to INT_MAX - 1 because CharString takes an int length.
    const int64_t len = length_ < INT_MAX - 1 ? length_ : INT_MAX - 1;
    out.reserve(int(len), false);
    std::memcpy(out.cStr(), data_, size_t(len));
    out.cStr()[len] = 0;
    return out;
}

void StringBuilder::truncate(int64_t n) {
    // With too little room it only reserves and returns, without cutting; a negative n, or one not
    // below the length, changes nothing.
    if (!data_ || capacity_ < n) {
        reserve(n);
        return;
    }
    if (n >= 0 && n < length_) {
        length_ = n;
        data_[n] = 0;
    }
}

char* StringBuilder::clear() {
    // Without a buffer one chunk is allocated, so the returned pointer is never null.
    if (!data_)
        reserve(chunk_);
    length_ = 0;
    data_[0] = 0;
    return data_;
}

void StringBuilder::freeMem() {
    delete[] data_;
    data_ = nullptr;
    capacity_ = 0;
    length_ = 0;
}
