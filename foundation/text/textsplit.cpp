// Splitting and extracting pieces of texts.
#include "foundation/text/textsplit.h"

#include <cstring>

namespace {

// Starting from "" makes an empty piece the empty text rather than a null handle.
CharString piece(const char* start, size_t len) {
    CharString s("");
    if (len > 0)
        s.set(start, int(len));
    return s;
}

}  // namespace

bool substringBetween(const char* text, char open, char close, char* buf, int size) {
    if (!text || !buf || size < 1)
        return false;
    buf[0] = 0;
    const char* openAt = std::strchr(text, open);
    // strchr also finds the terminator when open is 0, so a zero open is tested first and means
    // "from the start".
    const char* start = open && openAt ? openAt + 1 : text;
    // strrchr takes the last close, so nested pairs stay whole: "f(a(b))" with '(' and ')' gives
    // "a(b)".
    const char* closeAt = close ? std::strrchr(text, close) : nullptr;
    const char* end = closeAt ? closeAt : text + std::strlen(text);
    // For "a)b(c", start is 4 and the last ')' is at 1, so this fails and buf stays empty. A
    // single quote with open == close fails the same way.
    if (end < start)
        return false;
    size_t len = size_t(end - start);
    if (len > size_t(size - 1))
        len = size_t(size - 1);
    std::memcpy(buf, start, len);
    buf[len] = 0;
    return true;
}

CharString substringBetween(const char* text, char open, char close) {
    if (!text)
        return CharString();
    CharString out;
    const int len = int(std::strlen(text));
    // The buffer holds the whole text and its terminator, so nothing is cut here.
    out.reserve(len, false);
    substringBetween(text, open, close, out.cStr(), len + 1);
    // When the call fails, the buffer begins with a terminator, which gives the empty text.
    CharString exact(out.cStr());  // drop the spare bytes
    return exact;
}

CharString extractBetween(const char* text, const char* startPattern, const char* endPattern) {
    if (!text)
        return CharString();
    const char* start = text;
    if (startPattern && *startPattern) {
        const char* at = std::strstr(text, startPattern);
        if (!at)
            return CharString();
        start = at + std::strlen(startPattern);
    }
    if (!endPattern || !*endPattern)
        return CharString(start);
    // The end pattern is searched only behind the start pattern, so it cannot overlap it.
    const char* end = std::strstr(start, endPattern);
    if (!end || end == start)
        return CharString();
    return piece(start, size_t(end - start));
}

StringPair splitAtFirst(const char* text, char c) {
    StringPair pair;
    if (!text || !*text || c == 0)
        return pair;
    const char* at = std::strchr(text, c);
    if (!at) {
        pair.first = text;
        return pair;
    }
    if (at != text)
        pair.first = piece(text, size_t(at - text));
    if (at[1])
        pair.second = at + 1;
    return pair;
}

namespace {

// Calls emit(start, length) for every piece between separators.
template <class Emit>
int forEachPiece(const char* text, char separator, Emit emit) {
    int n = 0;
    const char* start = text;
    // Every separator and the terminator close a piece, so the count is the number of separators +
    // 1: "a,b," gives 3.
    for (const char* p = text;; ++p) {
        if (*p == separator || *p == 0) {
            emit(start, size_t(p - start));
            ++n;
            if (*p == 0)
                break;
            start = p + 1;
        }
    }
    return n;
}

}  // namespace

int splitToStrings(const char* text, char separator, Table<CharString>& out) {
    if (!text || !*text)
        return 0;
    // out is emptied only after the null and empty checks, so those cases leave it as it was.
    out.setCount(0);
    if (separator == 0) {
        out.append(CharString(text));
        return 1;
    }
    return forEachPiece(text, separator,
                        [&](const char* s, size_t len) { out.append(piece(s, len)); });
}

int splitString(const char* text, char separator, Table<StringToken>& out) {
    if (!text || !*text)
        return 0;
    out.setCount(0);
    auto emit = [&](const char* s, size_t len) {
        StringToken t;
        t.text = piece(s, len);
        // The byte count of the piece, 0 for an empty piece.
        t.length = int(len);
        out.append(t);
    };
    if (separator == 0) {
        emit(text, std::strlen(text));
        return 1;
    }
    return forEachPiece(text, separator, emit);
}

int splitAtAnyOf(const char* text, const char* separators, Table<CharString>& out) {
    if (!text || !*text || !separators || !*separators)
        return 0;
    out.setCount(0);
    int n = 0;
    const char* p = text;
    while (*p) {
        // A run of 0 at a leading or repeated separator appends nothing: "a,,b" with "," gives "a"
        // and "b".
        const size_t len = std::strcspn(p, separators);
        if (len > 0) {
            out.append(piece(p, len));
            ++n;
        }
        p += len;
        // Steps over one separator. When len is 0, *p is a separator, so each turn advances.
        if (*p)
            ++p;
    }
    return n;
}
