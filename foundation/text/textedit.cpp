// In-place text edits and byte-set tests.
#include "foundation/text/textedit.h"

#include "foundation/core/error.h"

#include <cctype>
#include <climits>
#include <cstdint>
#include <cstring>

int trimWhitespace(char* buf) {
    if (!buf)
        return 0;
    const size_t len = std::strlen(buf);
    // Example: "  ab \n" has start 2 and end 4, becomes "ab" and returns 4; an all-white text ends
    // with start == len and becomes empty.
    size_t start = 0;
    while (start < len && std::isspace(static_cast<unsigned char>(buf[start])))
        ++start;
    size_t end = len;
    while (end > start && std::isspace(static_cast<unsigned char>(buf[end - 1])))
        --end;
    if (start > 0)
        std::memmove(buf, buf + start, end - start);
    buf[end - start] = 0;
    return int(len - (end - start));
}

int removeChar(char* buf, char c, int maximum) {
    if (!buf)
        return -1;
    int removed = 0;
    char* out = buf;
    for (const char* p = buf; *p; ++p) {
        // A c of 0 never matches, since the loop stops at the terminator; a maximum of 0 removes
        // nothing.
        if (*p == c && (maximum < 0 || removed < maximum)) {
            ++removed;
            continue;
        }
        *out++ = *p;
    }
    *out = 0;
    return removed;
}

int unescape(char* buf, char escape, const char* escapable) {
    if (!buf)
        return -1;
    int removed = 0;
    char* out = buf;
    for (const char* p = buf; *p; ++p) {
        // The p[1] test keeps a trailing escape char, which strchr would otherwise match against
        // the set's terminator; a null escapable unescapes nothing.
        if (*p == escape && p[1] && escapable && std::strchr(escapable, p[1])) {
            ++removed;
            *out++ = p[1];  // the escaped char (an escaped escape char stays once)
            ++p;
            continue;
        }
        *out++ = *p;
    }
    *out = 0;
    return removed;
}

namespace {

bool inSet(char b, char kept, char c, const char* set) {
    // With c == 0, a byte is dropped when it repeats the kept one or lies in set; otherwise only
    // set (or c for a null set) decides, and kept is ignored.
    if (c == 0) {
        if (b == kept)
            return true;
        return set && std::strchr(set, b) != nullptr;
    }
    if (!set)
        return b == c;
    return std::strchr(set, b) != nullptr;
}

}  // namespace

int squeezeAfter(char* buf, char c, const char* set, bool fromEnd) {
    if (!buf || !*buf)
        return -1;
    const int len = int(std::strlen(buf));
    int dropped = 0;
    if (!fromEnd) {
        int out = 0;
        int i = 0;
        while (i < len) {
            const char kept = buf[i++];
            buf[out++] = kept;
            // Dropped bytes never become kept ones, so the next kept byte starts a new run: with c
            // '/', "a//b" gives "a/b" and returns 1.
            if (c == 0 || kept == c) {
                while (i < len && inSet(buf[i], kept, c, set)) {
                    ++i;
                    ++dropped;
                }
            }
        }
        buf[out] = 0;
        return dropped;
    }
    // From the end: kept bytes are collected at the back, then moved forward.
    int out = len;
    // Example: with fromEnd, c '/' and set " ", in "a  /b" the '/' is kept and the two spaces
    // before it are dropped, giving "a/b".
    int i = len - 1;
    while (i >= 0) {
        const char kept = buf[i--];
        // out always stays above the index just read, so writing at the back never overwrites a
        // byte still to be read.
        buf[--out] = kept;
        if (c == 0 || kept == c) {
            while (i >= 0 && inSet(buf[i], kept, c, set)) {
                --i;
                ++dropped;
            }
        }
    }
    std::memmove(buf, buf + out, size_t(len - out));
    buf[len - out] = 0;
    return dropped;
}

CharString escapeChar(const char* text, char c, char escape) {
    if (!text)
        return CharString("");
    if (c == 0 || escape == 0 || !std::strchr(text, c))
        return CharString(text);
    int64_t total = 0;
    // The length is counted in 64 bits so that a very long result is refused by the throw instead
    // of overflowing int: "a,b" with c ',' takes 4 characters.
    for (const char* p = text; *p; ++p)
        total += *p == c ? 2 : 1;
    if (total >= INT_MAX)
        throw ZkUtils::ExceptionMsg("[escapeChar] Text too long");
    CharString out;
    out.reserve(int(total), false);
    char* w = out.cStr();
    for (const char* p = text; *p; ++p) {
        if (*p == c)
            *w++ = escape;
        *w++ = *p;
    }
    *w = 0;
    return out;
}

bool charSetTest(const char* text, const char* set, int mode) {
    if (!text || !*text || !set || !*set)
        return mode == 2;
    // One flag per byte value makes each set char a single lookup: text "abc" with set "cx" gives
    // true for mode 0 and false for modes 1 and 2.
    bool present[256] = {};
    for (const char* p = text; *p; ++p)
        present[static_cast<unsigned char>(*p)] = true;
    switch (mode) {
    case 0:
        for (const char* s = set; *s; ++s)
            if (present[static_cast<unsigned char>(*s)])
                return true;
        return false;
    case 1:
        for (const char* s = set; *s; ++s)
            if (!present[static_cast<unsigned char>(*s)])
                return false;
        return true;
    case 2:
        for (const char* s = set; *s; ++s)
            if (present[static_cast<unsigned char>(*s)])
                return false;
        return true;
    default:
        return false;
    }
}
