// Pattern replacement in buffers and handles, environment expansion and the
// one-pass multi-pattern replacement.
#include "foundation/textreplace.h"

#include "foundation/error.h"
#include "foundation/keyedsort.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

// Replaces every occurrence inside the buffer and returns how many were found, including one whose
// replacement had to be cut. When a replacement is longer than the pattern, the tail that no
// longer fits is dropped. Example: size 8, "aXb" with X→"YYY" gives "aYYYb".
int replaceInPlace(char* text, int size, const char* pattern, const char* replacement) {
    if (!text || size < 1 || !pattern || !*pattern)
        return 0;
    if (!replacement)
        replacement = "";
    size_t len = strnlen(text, size_t(size));
    // Empty text, and text with no terminator within size, are left untouched.
    if (len == 0 || len == size_t(size))
        return 0;
    const size_t plen = std::strlen(pattern);
    const size_t rlen = std::strlen(replacement);
    const size_t last = size_t(size) - 1;  // index of the buffer's last byte
    int count = 0;
    size_t pos = 0;
    while (pos < len) {
        const char* found = std::strstr(text + pos, pattern);
        if (!found)
            break;
        const size_t at = size_t(found - text);
        ++count;
        // Equal lengths overwrite in place: the length never changes and nothing moves.
        if (plen == rlen) {
            std::memcpy(text + at, replacement, rlen);
            pos = at + rlen;
            continue;
        }
        // Example: size 10 (last 9), "abXcd" with X→"123456789": at 2, and 2+9 ≥ 9, so 7 bytes are
        // copied and the text becomes "ab1234567".
        if (at + rlen >= last) {
            // No room for any of the tail: the replacement is cut to the end.
            std::memcpy(text + at, replacement, last - at);
            text[last] = 0;
            break;
        }
        const size_t tail = len - at - plen;
        const size_t room = last - (at + rlen);
        const size_t moved = tail < room ? tail : room;
        // The tail moves before the replacement is copied. When growing, the replacement would
        // otherwise overwrite the tail bytes still to be moved.
        std::memmove(text + at + rlen, text + at + plen, moved);
        std::memcpy(text + at, replacement, rlen);
        len = at + rlen + moved;
        text[len] = 0;
        // The scan resumes after the inserted text, so a replacement that contains the pattern is
        // not replaced again.
        pos = at + rlen;
    }
    return count;
}

namespace {

// Occurrences of pattern in text, left to right without overlap.
int64_t countOccurrences(const char* text, const char* pattern, size_t plen) {
    int64_t n = 0;
    // Resumes after the whole match, so "aaaa" holds "aa" twice, not three times.
    for (const char* p = std::strstr(text, pattern); p; p = std::strstr(p + plen, pattern))
        ++n;
    return n;
}

// text with pattern replaced; the caller has checked that newLength fits.
CharString replaceKnownLength(const char* text, const char* pattern, size_t plen,
                              const char* replacement, size_t rlen, int64_t newLength) {
    // The same non-overlapping scan as countOccurrences, so the newLength characters plus the
    // terminator are exactly what gets written.
    CharString out;
    out.reserve(int(newLength), false);
    char* w = out.cStr();
    const char* p = text;
    for (const char* found = std::strstr(p, pattern); found;
         found = std::strstr(p, pattern)) {
        std::memcpy(w, p, size_t(found - p));
        w += found - p;
        std::memcpy(w, replacement, rlen);
        w += rlen;
        p = found + plen;
    }
    const size_t rest = std::strlen(p);
    std::memcpy(w, p, rest);
    w[rest] = 0;
    return out;
}

int64_t replacedLength(const char* text, const char* pattern, size_t plen, size_t rlen) {
    const int64_t n = countOccurrences(text, pattern, plen);
    // Example: "a.b.c" with "."→"::" gives 5 + 2·(2−1) = 7. The 64-bit product avoids overflow for
    // many matches or long replacements.
    return int64_t(std::strlen(text)) + n * (int64_t(rlen) - int64_t(plen));
}

}  // namespace

CharString replaceAll(const CharString& text, const CharString& pattern,
                      const CharString& replacement) {
    if (text.isEmpty())
        return CharString();
    const char* pat = pattern.cStr();
    if (!pat || !*pat)
        return CharString(text.cStr());
    const char* rep = replacement.cStr() ? replacement.cStr() : "";
    const size_t plen = std::strlen(pat), rlen = std::strlen(rep);
    const int64_t newLength = replacedLength(text.cStr(), pat, plen, rlen);
    // CharString sizes are int, so a result that cannot be held is refused before anything is
    // written.
    if (newLength >= INT_MAX)
        throw ZkUtils::ExceptionMsg("[replaceAll] Text too long");
    return replaceKnownLength(text.cStr(), pat, plen, rep, rlen, newLength);
}

bool findInnermostVar(const char* text, int* start, int* end) {
    if (!text)
        return false;
    // The first '}' and the last "${" before it enclose a reference with no "${" inside. Example:
    // in "${A${B}}" this finds "${B}" at 3..6.
    const char* close = std::strchr(text, '}');
    if (!close)
        return false;
    const char* open = nullptr;
    for (const char* p = std::strstr(text, "${"); p && p < close; p = std::strstr(p + 1, "${"))
        open = p;
    if (!open)
        return false;
    if (start)
        *start = int(open - text);
    if (end)
        *end = int(close - text);
    return true;
}

CharString expandEnvVars(const CharString& text, bool* complete) {
    if (complete)
        *complete = true;
    CharString current(text);
    int start = 0, end = 0;
    // Inner references expand first, and a value that holds "${...}" is expanded in a later round.
    // The round cap stops self-referencing values from looping forever.
    for (int round = 0; findInnermostVar(current.cStr(), &start, &end); ++round) {
        if (round == kMaxEnvExpansions) {
            if (complete)
                *complete = false;
            break;
        }
        const char* s = current.cStr();
        CharString reference;
        reference.set(s + start, end - start + 1);
        CharString name("");
        // "${}" leaves the name empty, and an empty name expands to nothing without calling
        // getenv.
        if (end - start > 2)
            name.set(s + start + 2, end - start - 2);
        const char* value = *name.cStr() ? std::getenv(name.cStr()) : nullptr;
        if (!value)
            value = "";
        const size_t plen = size_t(reference.length()), rlen = std::strlen(value);
        const int64_t newLength = replacedLength(s, reference.cStr(), plen, rlen);
        // Every copy of the same reference is replaced in one round, so the length is checked
        // against the whole result before it is built.
        if (newLength > kMaxExpandedLength) {
            if (complete)
                *complete = false;
            break;
        }
        // s still points into current here, but the new text is fully built before the assignment
        // frees it.
        current = replaceKnownLength(s, reference.cStr(), plen, value, rlen, newLength);
    }
    return current;
}

CharString replaceMany(const CharString& text, const Table<StringPair>& pairs) {
    if (text.isEmpty())
        return CharString();
    const char* s = text.cStr();
    // Occurrences as (position << 32 | entry, entry): sorted by position, then
    // by entry, with no two keys equal.
    Table<KeyedRecord> hits;
    for (int e = 0; e < pairs.count; ++e) {
        const char* pat = pairs[e].first.cStr();
        if (!pat || !*pat)
            continue;
        const size_t plen = std::strlen(pat);
        // Each pattern is searched in the original text only, so inserted replacements are never
        // matched.
        for (const char* p = std::strstr(s, pat); p; p = std::strstr(p + plen, pat)) {
            hits.append(KeyedRecord{(uint64_t(p - s) << 32) | uint32_t(e), e});
        }
    }
    if (hits.count == 0)
        return CharString(s);
    // After sorting, occurrences at one position are ordered by their index in pairs, so the
    // earlier pair wins.
    sortKeyedRecords(hits.data, 0, hits.count - 1);

    // Drop occurrences that start inside an earlier accepted one.
    int accepted = 0;
    int64_t length = int64_t(std::strlen(s));
    size_t covered = 0;
    for (int i = 0; i < hits.count; ++i) {
        const size_t pos = size_t(hits[i].key >> 32);
        const StringPair& pair = pairs[int(hits[i].value)];
        // Example: pairs "ab"→"X" and "bc"→"Y" on "abc". The hit at 0 covers up to 2, so the hit
        // at 1 is dropped and the result is "Xc".
        if (pos < covered)
            continue;
        const size_t plen = size_t(pair.first.length());
        covered = pos + plen;
        length += int64_t(pair.second.length()) - int64_t(plen);
        // Accepted hits are packed to the front of hits in position order, ready for the copy
        // loop.
        hits[accepted++] = hits[i];
    }
    if (length >= INT_MAX)
        throw ZkUtils::ExceptionMsg("[replaceMany] Text too long");

    CharString out;
    out.reserve(int(length), false);
    char* w = out.cStr();
    size_t from = 0;
    for (int i = 0; i < accepted; ++i) {
        const size_t pos = size_t(hits[i].key >> 32);
        const StringPair& pair = pairs[int(hits[i].value)];
        std::memcpy(w, s + from, pos - from);
        w += pos - from;
        const int rlen = pair.second.length();
        // An empty replacement copies nothing and only skips the pattern.
        if (rlen > 0)
            std::memcpy(w, pair.second.cStr(), size_t(rlen));
        w += rlen;
        from = pos + size_t(pair.first.length());
    }
    const size_t rest = std::strlen(s + from);
    std::memcpy(w, s + from, rest);
    w[rest] = 0;
    return out;
}
