// Text buffers and the copy-on-write handle; see charstring.h for the contract.
#include "foundation/core/charstring.h"

#include "foundation/core/error.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

using ZkUtils::CharStringBuf;

namespace {

[[noreturn]] void throwNoMemory() {
    throw ZkUtils::ExceptionMsg("[CharString] Could not allocate memory");
}

[[noreturn]] void throwTooLong() {
    throw ZkUtils::ExceptionMsg("[CharString] Text too long");
}

// Lengths are signed 32-bit; a text that does not fit is refused.
int checkedLength(size_t n) {
    // n equal to INT_MAX is refused as well, so n + 1 bytes for text plus terminator always fits
    // in an int.
    if (n >= size_t(INT_MAX)) throwTooLong();
    return int(n);
}

int checkedSum(int a, int b) {
    // The sum is formed in 64 bits so it cannot wrap. Refusing INT_MAX leaves room for the
    // terminator byte that callers add.
    if (int64_t(a) + b >= INT_MAX) throwTooLong();
    return a + b;
}

// A new buffer with refcount 1 holding "" in `size` bytes.
CharStringBuf* newBuffer(int size) {
    // Allocation failure is turned into the library's ExceptionMsg. If resize fails, destroy frees
    // the half-made buffer before the throw.
    CharStringBuf* b = new (std::nothrow) CharStringBuf;
    if (!b) throwNoMemory();
    if (!b->resize(size)) {
        b->destroy();
        throwNoMemory();
    }
    b->str[0] = '\0';
    return b;
}

// True when p points into the text held by b (its NUL included).
bool pointsInto(const CharStringBuf* b, const char* p) {
    if (!b || !b->str || !p) return false;
    const uintptr_t start = uintptr_t(b->str);
    const uintptr_t at = uintptr_t(p);
    // The comparison uses <=, so a pointer to the terminating NUL also counts as inside.
    return at >= start && at <= start + strlen(b->str);
}

} // namespace

namespace ZkUtils {

CharStringBuf::~CharStringBuf() {
    free(str);
    str = nullptr;
    refcount.store(0, std::memory_order_relaxed);
}

char* CharStringBuf::resize(int size) {
    if (size == 0) {
        free(str);
        str = nullptr;
        return nullptr;
    }
    // A negative size leaves the storage untouched. realloc keeps the old block when it fails, and
    // str is updated only on success.
    if (size < 0) return nullptr;
    char* p = static_cast<char*>(str ? realloc(str, size_t(size)) : malloc(size_t(size)));
    if (p) str = p;
    return p;
}

void CharStringBuf::destroy() {
    free(str);
    str = nullptr;
    refcount.store(0, std::memory_order_relaxed);
    // Runs when the last count reaches zero; the buffer must have been made by new.
    delete this;
}

} // namespace ZkUtils

CharString::CharString(const char* text) {
    if (text) *this = fromPrefix(text, checkedLength(strlen(text)));
}

CharString::CharString(const CharString& other) noexcept : buf_(other.buf_) {
    // A relaxed increment is enough here because the source handle already holds a reference.
    if (buf_) buf_->refcount.fetch_add(1, std::memory_order_relaxed);
}

void CharString::release() noexcept {
    if (!buf_) return;
    // acq_rel makes the last releaser see every other holder's writes before the buffer is
    // destroyed.
    if (buf_->refcount.fetch_sub(1, std::memory_order_acq_rel) == 1) buf_->destroy();
    buf_ = nullptr;
}

CharString& CharString::operator=(const CharString& other) noexcept {
    // Two handles on the same buffer, or both null, need no count change.
    if (buf_ == other.buf_) return *this;
    if (other.buf_) other.buf_->refcount.fetch_add(1, std::memory_order_relaxed);
    release();
    buf_ = other.buf_;
    return *this;
}

CharString& CharString::operator=(CharString&& other) noexcept {
    if (this != &other) {
        release();
        buf_ = other.buf_;
        other.buf_ = nullptr;
    }
    return *this;
}

CharString& CharString::operator=(const char* text) {
    if (!text) {
        release();
        return *this;
    }
    // Assigning a handle's own cStr() leaves it unchanged.
    if (buf_ && text == buf_->str) return *this;
    assignExact(text, checkedLength(strlen(text)));
    return *this;
}

void CharString::reserve(int length, bool keepText) {
    if (length < 0) length = 0;
    const int size = checkedSum(length, 1);
    if (!buf_) {
        buf_ = newBuffer(size);
        return;
    }
    // For an unshared buffer, "hello" with reserve(3, …) becomes a 4-byte "hel" in place. A shared
    // buffer instead gets a fresh copy of at most size - 1 characters when keepText is set.
    if (buf_->refcount.load(std::memory_order_acquire) < 2) {
        const bool hadText = buf_->str != nullptr;
        if (!buf_->resize(size)) throwNoMemory(); // the old text is untouched
        // A buffer whose storage had been freed gets "", so later appends find a terminator.
        if (!hadText) buf_->str[0] = '\0';
        buf_->str[length] = '\0'; // a shrunk text stays terminated
        return;
    }
    CharStringBuf* fresh = newBuffer(size);
    if (keepText && buf_->str) copyBounded(fresh->str, buf_->str, size);
    release();
    buf_ = fresh;
}

void CharString::append(const char* text) {
    if (!text) return;
    if (!buf_) {
        *this = text;
        return;
    }
    appendExact(text, checkedLength(strlen(text)));
}

void CharString::append(const char* text, int n) {
    if (!text) return;
    if (!buf_) {
        set(text, n);
        return;
    }
    if (n <= 0) return;
    // strnlen stops at text's end: append("abc", 10) appends 3 characters.
    appendExact(text, int(strnlen(text, size_t(n))));
}

void CharString::set(const char* text, int n) {
    // The handle becomes null rather than holding "".
    if (!text || n <= 0) {
        release();
        return;
    }
    assignExact(text, int(strnlen(text, size_t(n))));
}

// The text is first copied aside when it lies in this handle's own buffer,
// which the resize may move.
void CharString::assignExact(const char* text, int len) {
    if (pointsInto(buf_, text)) {
        *this = fromPrefix(text, len);
        return;
    }
    reserve(len, false);
    copyBounded(buf_->str, text, len + 1);
}

void CharString::appendExact(const char* text, int len) {
    if (pointsInto(buf_, text)) {
        // The copy is made before reserve, whose realloc may move the text. For example, s = "ab"
        // with s.append(s.cStr()) gives "abab".
        const CharString copy = fromPrefix(text, len);
        appendExact(copy.cStr(), len);
        return;
    }
    const int total = checkedSum(length(), len);
    reserve(total, true);
    // appendBounded finds the old terminator, and total + 1 bytes hold the joined text exactly.
    appendBounded(buf_->str, text, total + 1);
}

// A handle of its own holding the first len characters of text ("" for 0).
CharString CharString::fromPrefix(const char* text, int len) {
    CharString copy;
    copy.buf_ = newBuffer(len + 1);
    if (len > 0) memcpy(copy.buf_->str, text, size_t(len));
    copy.buf_->str[len] = '\0';
    return copy;
}

void CharString::makeUnique() {
    if (!buf_ || buf_->refcount.load(std::memory_order_acquire) < 2) return;
    *this = fromPrefix(buf_->str, length());
}

CharString CharString::concat(const CharString& a, const CharString& b) {
    // joined shares a's buffer until append calls reserve, which gives joined a private copy.
    CharString joined(a);
    joined.append(b.cStr());
    return joined;
}

int CharString::length() const {
    return buf_ && buf_->str ? int(strlen(buf_->str)) : 0;
}

int copyBounded(char* dst, const char* src, int size) {
    if (size < 1) return 0;
    int i = 0;
    if (src)
        for (; i < size - 1 && src[i]; ++i) dst[i] = src[i];
    dst[i] = '\0';
    return i + 1;
}

int appendBounded(char* dst, const char* src, int size) {
    if (size < 1) return 0;
    const void* nul = memchr(dst, '\0', size_t(size));
    // With no NUL in the first size bytes, end equals size and nothing is written.
    const int end = nul ? int(static_cast<const char*>(nul) - dst) : size;
    if (size - end < 1) return 0;
    return copyBounded(dst + end, src, size - end);
}
