// Separator handling and identifiers in fixed buffers.
#include "foundation/text/pathtext.h"

#include "foundation/core/charstring.h"

#include <cstring>

bool isPathSeparator(char c) { return c == '/'; }

void collapseSeparators(char* path) {
    if (!path)
        return;
    char* out = path;
    for (const char* p = path; *p; ++p) {
        // Only a separator that is followed by another is skipped, so each run keeps its last one:
        // "a///b" gives "a/b".
        if (isPathSeparator(*p) && isPathSeparator(p[1]))
            continue;
        *out++ = *p;
    }
    *out = 0;
}

int stripTrailingSeparators(char* buf, int size) {
    if (!buf || size < 1)
        return 0;
    // The terminator is searched for only within size bytes, so an unterminated buffer is never
    // read past its end.
    const void* nul = std::memchr(buf, 0, size_t(size));
    if (!nul)
        return size;
    int len = int(static_cast<const char*>(nul) - buf);
    // The len > 1 bound keeps the first character, so "/" stays "/" while "a//" becomes "a".
    while (len > 1 && isPathSeparator(buf[len - 1]))
        buf[--len] = 0;
    return len;
}

void appendPathSeparator(char* buf, int size) {
    if (!buf || size < 1)
        return;
    const void* nul = std::memchr(buf, 0, size_t(size));
    if (!nul)
        return;
    const int len = int(static_cast<const char*>(nul) - buf);
    if (len == 0 || isPathSeparator(buf[len - 1]))
        return;
    appendBounded(buf, "/", size);
}

void appendPathComponent(char* buf, const char* name, int size) {
    if (!buf || size < 1 || !name)
        return;
    const void* nul = std::memchr(buf, 0, size_t(size));
    if (!nul)
        return;
    const int len = int(static_cast<const char*>(nul) - buf);
    // No separator is added in front of an empty name.
    if (len > 0 && !isPathSeparator(buf[len - 1]) && *name)
        appendBounded(buf, "/", size);
    // Only one leading separator of name is dropped: with "a" in buf, "/b" gives "a/b" but "//b"
    // gives "a//b".
    appendBounded(buf, isPathSeparator(*name) ? name + 1 : name, size);
}

int makeIdentifier(const char* src, char* dst, int dstSize) {
    if (!dst || dstSize < 1)
        return 0;
    int n = 0;
    if (src) {
        // Bytes outside the three ASCII ranges, including any above 0x7F, become '_': "a-b.c"
        // gives "a_b_c".
        for (; src[n] && n < dstSize - 1; ++n) {
            const char c = src[n];
            const bool keep = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
                              (c >= 'a' && c <= 'z');
            dst[n] = keep ? c : '_';
        }
    }
    dst[n] = 0;
    return n;
}
