// Pattern replacement in buffers and handles, environment expansion and the
// one-pass multi-pattern replacement.
#include "foundation/text/textreplace.h"

#include "foundation/core/error.h"
#include "foundation/core/keyedsort.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

int replaceInPlace(char* text, int size, const char* pattern, const char* replacement) {
    if (!text || size < 1 || !pattern || !*pattern)
        return 0;
    if (!replacement)
        replacement = "";
    // strnlen stops at size, so len == size means there is no terminator within the buffer.
    size_t len = strnlen(text, size_t(size));
    if (len == 0 || len == size_t(size))
        return 0;
    const size_t plen = std::strlen(pattern);
    const size_t rlen = std::strlen(replacement);
    // Every write below stays at or before this index, so the terminator always fits.
    const size_t last = size_t(size) - 1;  // index of the buffer's last byte
    int count = 0;
    size_t pos = 0;
    while (pos < len) {
        const size_t at = std::string_view(text, len).find(std::string_view(pattern, plen), pos);
        if (at == std::string_view::npos)
            break;
        ++count;
        if (plen == rlen) {
            std::memcpy(text + at, replacement, rlen);
            pos = at + rlen;
            continue;
        }
        // Reached when the replacement ends at or past the last byte. Take size 10 (last 9), a
        // match at 5 and a 6-character replacement: 4 characters land in bytes 5..8 and text[9]
        // ends the text. The tail and any later matches are lost.
        if (at + rlen >= last) {
            // No room for any of the tail: the replacement is cut to the end.
            std::memcpy(text + at, replacement, last - at);
            text[last] = 0;
            break;
        }
        // memmove is needed because the tail's source and destination overlap, and room caps it
        // within the buffer. Take size 16, "abXcd" with "X" -> "YYY": tail is 2 and room is 10,
        // the tail moves from index 3 to 5, and len becomes 7 ("abYYYcd").
        const size_t tail = len - at - plen;
        const size_t room = last - (at + rlen);
        const size_t moved = tail < room ? tail : room;
        std::memmove(text + at + rlen, text + at + plen, moved);
        std::memcpy(text + at, replacement, rlen);
        len = at + rlen + moved;
        text[len] = 0;
        // Resuming behind the inserted text keeps a replacement that contains the pattern from
        // being matched again without end.
        pos = at + rlen;
    }
    return count;
}

namespace {

// Searches go through string_view (memchr and memcmp) rather than strstr:
// the texts here can be long, and each strstr call would measure the rest of
// the text again under the sanitizers' checks.
using View = std::string_view;

// Occurrences of pattern in text, left to right without overlap.
int64_t countOccurrences(View text, View pattern) {
    int64_t n = 0;
    // Stepping by the pattern's size skips overlapping matches: "aaaa" holds "aa" twice.
    for (size_t at = text.find(pattern); at != View::npos; at = text.find(pattern, at + pattern.size()))
        ++n;
    return n;
}

// text with pattern replaced; the caller has checked that newLength fits.
CharString replaceKnownLength(View text, View pattern, View replacement, int64_t newLength) {
    CharString out;
    out.reserve(int(newLength), false);
    char* w = out.cStr();
    size_t from = 0;
    // The search restarts at from, the same stepping as countOccurrences, so exactly newLength
    // characters are written before the terminator.
    for (size_t at = text.find(pattern); at != View::npos; at = text.find(pattern, from)) {
        std::memcpy(w, text.data() + from, at - from);
        w += at - from;
        std::memcpy(w, replacement.data(), replacement.size());
        w += replacement.size();
        from = at + pattern.size();
    }
    std::memcpy(w, text.data() + from, text.size() - from);
    w[text.size() - from] = 0;
    return out;
}

int64_t replacedLength(View text, View pattern, size_t rlen) {
    const int64_t n = countOccurrences(text, pattern);
    // Signed arithmetic lets a shorter replacement shrink the length. A 10-character text with 3
    // matches of "ab" gives 10 + 3 * 3 = 19 when each is replaced by 5 characters, and 10 - 6 = 4
    // when each is replaced by "".
    return int64_t(text.size()) + n * (int64_t(rlen) - int64_t(pattern.size()));
}

}  // namespace

CharString replaceAll(const CharString& text, const CharString& pattern,
                      const CharString& replacement) {
    if (text.isEmpty())
        return CharString();
    const char* pat = pattern.cStr();
    if (!pat || !*pat)
        return CharString(text.cStr());
    // A null replacement counts as the empty text, so the matches are removed.
    const View rep(replacement.cStr() ? replacement.cStr() : "");
    const int64_t newLength = replacedLength(text.cStr(), pat, rep.size());
    if (newLength >= INT_MAX)
        throw ZkUtils::ExceptionMsg("[replaceAll] Text too long");
    return replaceKnownLength(text.cStr(), pat, rep, newLength);
}

bool findInnermostVar(const char* text, int* start, int* end) {
    if (!text)
        return false;
    const char* close = std::strchr(text, '}');
    if (!close)
        return false;
    // The last "${" that begins before the "}".
    const View before(text, size_t(close - text));
    // In "${A${B}}" the first "}" is at 6 and the last "${" before it is at 3, so start is 3 and
    // end is 6 ("${B}").
    const size_t open = before.rfind("${");
    if (open == View::npos)
        return false;
    if (start)
        *start = int(open);
    if (end)
        *end = int(close - text);
    return true;
}

CharString expandEnvVars(const CharString& text, bool* complete) {
    if (complete)
        *complete = true;
    CharString current(text);
    int start = 0, end = 0;
    // The limit is tested only when another reference remains, so exactly kMaxEnvExpansions
    // expansions can still end with *complete true.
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
        // end - start is 2 for "${}", whose empty name is never passed to getenv.
        if (end - start > 2)
            name.set(s + start + 2, end - start - 2);
        const char* value = *name.cStr() ? std::getenv(name.cStr()) : nullptr;
        if (!value)
            value = "";
        // Both views point into current's storage. replaceKnownLength finishes reading them before
        // the assignment below replaces current, so this order must stay.
        const View text(s, size_t(current.length())), pattern(reference.cStr());
        const int64_t newLength = replacedLength(text, pattern, std::strlen(value));
        if (newLength > kMaxExpandedLength) {
            if (complete)
                *complete = false;
            break;
        }
        current = replaceKnownLength(text, pattern, value, newLength);
    }
    return current;
}

CharString replaceMany(const CharString& text, const Table<StringPair>& pairs) {
    if (text.isEmpty())
        return CharString();
    const View s(text.cStr(), size_t(text.length()));
    // Occurrences as (position << 32 | entry, entry): sorted by position, then
    // by entry, with no two keys equal.
    Table<KeyedRecord> hits;
    for (int e = 0; e < pairs.count; ++e) {
        const View pat(pairs[e].first.cStr() ? pairs[e].first.cStr() : "");
        if (pat.empty())
            continue;
        for (size_t at = s.find(pat); at != View::npos; at = s.find(pat, at + pat.size()))
            hits.append(KeyedRecord{(uint64_t(at) << 32) | uint32_t(e), e});
    }
    if (hits.count == 0)
        return CharString(text.cStr());
    sortKeyedRecords(hits.data, 0, hits.count - 1);

    // Drop occurrences that start inside an earlier accepted one.
    int accepted = 0;
    int64_t length = int64_t(s.size());
    size_t covered = 0;
    // At a shared position the first entry is accepted and the later ones fall inside it. For
    // "abcd" with ("bc","X"), ("abc","Y"), ("ab","Z"), the hits sort as (0,1), (0,2), (1,0). Only
    // (0,1) is kept, covered becomes 3, and the result is "Yd", of length 4 - 2 = 2.
    for (int i = 0; i < hits.count; ++i) {
        const size_t pos = size_t(hits[i].key >> 32);
        const StringPair& pair = pairs[int(hits[i].value)];
        if (pos < covered)
            continue;
        const size_t plen = size_t(pair.first.length());
        covered = pos + plen;
        length += int64_t(pair.second.length()) - int64_t(plen);
        // Compacts in place; accepted never passes i, so no unread hit is overwritten.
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
        std::memcpy(w, s.data() + from, pos - from);
        w += pos - from;
        const int rlen = pair.second.length();
        // A replacement of length 0 is skipped, so a null handle's storage is never read.
        if (rlen > 0)
            std::memcpy(w, pair.second.cStr(), size_t(rlen));
        w += rlen;
        from = pos + size_t(pair.first.length());
    }
    std::memcpy(w, s.data() + from, s.size() - from);
    w[s.size() - from] = 0;
    return out;
}
