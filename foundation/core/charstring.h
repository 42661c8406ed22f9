// CharString: the library's text value, a copy-on-write handle to a
// reference-counted, heap-held C string (ZkUtils::CharStringBuf).
//
// Contract:
// - A null handle has no text: cStr() is null and length() 0. That differs
//   from a handle whose buffer holds "".
// - Copying or assigning a handle shares the buffer (one count update). An
//   operation that changes the text first gives the handle a private buffer
//   when the buffer is shared. The counts are atomic, so handles that share a
//   buffer may live on different threads; one handle is used by one thread.
// - Buffers hold exactly the text length plus one byte (malloc/realloc/free).
// - When storage cannot be had, the operation throws ZkUtils::ExceptionMsg and
//   the handle keeps the text it had; a non-empty handle never has a null text.
// - Text that lies inside the handle's own buffer may be passed to the
//   assigning and appending operations: it is taken as if copied first.
//
// copyBounded / appendBounded copy and append into fixed-size buffers; `size`
// counts the terminator. They return the characters written plus one, or 0
// when nothing could be written.
#pragma once

#include <atomic>

namespace ZkUtils {

class CharStringBuf {
public:
    char* str = nullptr;           // the text, NUL-terminated; null when no storage is held
    std::atomic<int> refcount{1};  // handles sharing this buffer

    CharStringBuf() = default;
    CharStringBuf(const CharStringBuf&) = delete;
    CharStringBuf& operator=(const CharStringBuf&) = delete;
    virtual ~CharStringBuf();

    // size 0 frees the text. Otherwise the storage becomes exactly `size` bytes
    // (the leading bytes of the old text survive). Returns the storage, or null
    // when it could not be had; the old text is then left untouched.
    virtual char* resize(int size);
    // Frees the text and deletes this buffer.
    virtual void destroy();
};

} // namespace ZkUtils

class CharString {
public:
    CharString() = default;
    CharString(const char* text);
    CharString(const CharString& other) noexcept;
    CharString(CharString&& other) noexcept : buf_(other.buf_) { other.buf_ = nullptr; }
    ~CharString() { release(); }

    CharString& operator=(const char* text);
    CharString& operator=(const CharString& other) noexcept;
    CharString& operator=(CharString&& other) noexcept;

    // Makes the buffer private to this handle and exactly length + 1 bytes.
    // keepText: a shared buffer's text is copied over (an unshared buffer is
    // resized in place and always keeps its leading bytes).
    void reserve(int length, bool keepText);
    void append(const char* text);
    // Appends at most n characters of text (fewer when it ends first).
    void append(const char* text, int n);
    // At most n characters of text; null text or n <= 0 empties the handle.
    void set(const char* text, int n);
    // Gives the handle a buffer of its own when it is shared, so that the
    // characters may be written in place through the non-const cStr().
    void makeUnique();
    // Drops this handle's reference; the handle becomes empty.
    void release() noexcept;

    static CharString concat(const CharString& a, const CharString& b);

    int length() const;
    const char* cStr() const { return buf_ ? buf_->str : nullptr; }
    char* cStr() { return buf_ ? buf_->str : nullptr; }
    bool isEmpty() const { return buf_ == nullptr; }
    ZkUtils::CharStringBuf* buffer() const { return buf_; }

private:
    // Assign or append the first len characters of text (len <= its length).
    void assignExact(const char* text, int len);
    void appendExact(const char* text, int len);
    static CharString fromPrefix(const char* text, int len);

    ZkUtils::CharStringBuf* buf_ = nullptr;
};

int copyBounded(char* dst, const char* src, int size);
int appendBounded(char* dst, const char* src, int size);
