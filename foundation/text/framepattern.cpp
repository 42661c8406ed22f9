// Frame numbers in "#", printf and "<frame>" patterns.
#include "foundation/text/framepattern.h"

#include "foundation/text/stringbuilder.h"
#include "foundation/text/textformat.h"
#include "foundation/text/textnumbers.h"

#include <cstring>

namespace {

bool isSeparator(char c) { return c == '/' || c == '\\'; }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Bounded writer: counts what it wrote and notes when something did not fit.
struct BoundedOut {
    char* dst;
    int size;
    int n = 0;
    bool cut = false;

    BoundedOut(char* d, int s) : dst(d), size(s) { dst[0] = 0; }
    // Each put keeps the text terminated, so the buffer is a valid string wherever writing stops;
    // one byte is always held back for the terminator, and n counts the characters written.
    bool put(char c) {
        if (n >= size - 1) {
            cut = true;
            return false;
        }
        dst[n++] = c;
        dst[n] = 0;
        return true;
    }
    bool put(const char* s) {
        for (; *s; ++s)
            if (!put(*s))
                return false;
        return true;
    }
};

}  // namespace

void insertBeforeExtension(const char* name, const char* text, char* out, int outSize,
                           bool addDot) {
    if (!out || outSize < 1)
        return;
    if (!name)
        name = "";
    if (!text)
        text = "";
    const int len = int(std::strlen(name));
    int dot = -1;
    // The scan stops at index 1, so a leading '.' as in ".hidden" is never taken for an extension,
    // and it stops at a separator, so a dot in a folder name such as "v1.2/shot" is not taken
    // either.
    for (int i = len - 1; i >= 1; --i) {
        if (name[i] == '.') {
            dot = i;
            break;
        }
        if (isSeparator(name[i]))
            break;
    }
    BoundedOut w(out, outSize);
    if (dot < 0) {
        w.put(name) && w.put(text);
        return;
    }
    for (int i = 0; i < dot; ++i)
        if (!w.put(name[i]))
            return;
    // dot is at least 1 here, so name[dot - 1] is in range; "shot..exr" gets no extra dot because
    // its stem already ends in one.
    if (addDot && name[dot - 1] != '.' && !w.put('.'))
        return;
    if (!w.put(text))
        return;
    // Example: outSize 16, "shot.exr", text "0012" and addDot leave w.n at 9 ("shot.0012"), and
    // ".exr" adds 4, 13 <= 15, so it is written; when it would not fit it is left out rather than
    // cut.
    if (w.n + (len - dot) <= outSize - 1)
        w.put(name + dot);
}

int replaceSubstring(char* dst, int dstSize, const char* src, const char* pattern,
                     const char* replacement, bool addDot) {
    if (!dst || dstSize < 1)
        return 0;
    if (!src)
        src = "";
    if (!replacement)
        replacement = "";
    if (!pattern || !*pattern) {
        copyBounded(dst, src, dstSize);
        return 0;
    }
    const size_t plen = std::strlen(pattern);
    BoundedOut w(dst, dstSize);
    bool replaced = false;
    // Matches are found left to right and never overlap: after one, the scan resumes behind it, so
    // pattern "##" in "###" is replaced once and the last "#" is copied.
    for (const char* p = src; *p;) {
        if (std::strncmp(p, pattern, plen) == 0) {
            // p[-1] is the source character, not the output, so an occurrence right behind another
            // replacement is judged by the source text.
            if (addDot && p != src && p[-1] != '.' && !w.put('.'))
                return 1;
            if (!w.put(replacement))
                return 1;
            replaced = true;
            p += plen;
            continue;
        }
        if (!w.put(*p++))
            return 1;
    }
    return replaced ? 1 : 0;
}

int formatIntFixed(int value, char* dst, int width, bool zeroPad, int capacity) {
    if (!dst || capacity < 1)
        return 0;
    if (width <= 0) {
        intToText(value, dst, 10, capacity);
        return int(std::strlen(dst));
    }
    const int w = width < capacity - 1 ? width : capacity - 1;
    const bool negative = value < 0;
    // Negating in unsigned arithmetic gives INT_MIN's magnitude, 2147483648, which no int can
    // hold.
    unsigned magnitude = negative ? 0u - unsigned(value) : unsigned(value);
    // Digits from the right; at least one digit (for 0).
    int pos = w - 1;
    // When the digits outrun the width, the loop stops after position 0, so only the last w digits
    // stay: 12345 at width 3 gives "345".
    do {
        if (pos < 0)
            break;
        dst[pos--] = char('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    const int firstDigit = pos + 1;
    for (int i = 0; i <= pos; ++i)
        dst[i] = zeroPad ? '0' : ' ';
    // Example: -42 at width 5 is "00042" with zeros, which becomes "-0042", and "   42" with
    // blanks, which becomes "  -42"; at width 2 the digits fill it and the sign replaces the
    // first, giving "-2".
    if (negative && w > 0) {
        if (zeroPad || firstDigit == 0)
            dst[0] = '-';
        else
            dst[firstDigit - 1] = '-';
    }
    dst[w] = 0;
    return w;
}

int formatUnsignedFixed(unsigned value, char* dst, int width, bool zeroPad, int capacity) {
    if (!dst || capacity < 1)
        return 0;
    const int w = width <= 0 ? 0 : width < capacity - 1 ? width : capacity - 1;
    int pos = w - 1;
    while (pos >= 0) {
        dst[pos--] = char('0' + value % 10);
        value /= 10;
        if (value == 0)
            break;
    }
    for (int i = 0; i <= pos; ++i)
        dst[i] = zeroPad ? '0' : ' ';
    dst[w] = 0;
    return w;
}

void makeFrameFileName(const char* pattern, int digits, int frame, char* out, int outSize,
                       bool addDot) {
    if (!out || outSize < 1)
        return;
    if (!pattern) {
        out[0] = 0;
        return;
    }
    if (digits <= 0) {
        replaceSubstring(out, outSize, pattern, "#", "", false);
        return;
    }
    char number[48];
    // The width is capped at 32 so that a zero-padded negative frame, sign included, stays inside
    // the 48-byte buffer.
    printToBuffer(number, sizeof number, "%0*i", digits < 32 ? digits : 32, frame);
    // A 0 means no "#" was found and nothing was cut; the number then goes before the extension:
    // "shot.exr", 4 digits and frame 12 give "shot.0012.exr" with addDot.
    if (replaceSubstring(out, outSize, pattern, "#", number, false) == 0)
        insertBeforeExtension(pattern, number, out, outSize, addDot);
}

namespace {

// Reads an optional "0" flag and a width (capped) at p; returns the position behind.
const char* readFlagAndWidth(const char* p, bool& zeroPad, int& width) {
    zeroPad = *p == '0';
    if (zeroPad)
        ++p;
    width = 0;
    // Accumulating stops once width reaches kMaxFrameWidth, so a long digit run cannot overflow:
    // "999" reads 9, then 99, stops, and is capped to 12.
    for (; isDigit(*p); ++p)
        if (width < kMaxFrameWidth)
            width = width * 10 + (*p - '0');
    if (width > kMaxFrameWidth)
        width = kMaxFrameWidth;
    return p;
}

}  // namespace

void expandFramePattern(CharString& out, const char* pattern, int frame) {
    out = "";
    if (!pattern)
        return;
    StringBuilder b;
    char number[16];
    const char* p = pattern;
    while (*p) {
        if (*p == '%') {
            // Both characters of "%%" are copied and skipped together, so the second "%" never
            // starts a conversion: "%%d" stays "%%d".
            if (p[1] == '%') {
                b.append(p, 2);
                p += 2;
                continue;
            }
            bool zeroPad;
            int width;
            const char* q = readFlagAndWidth(p + 1, zeroPad, width);
            const char conv = *q;
            if (conv == 'd' || conv == 'i' || conv == 'D' || conv == 'I') {
                formatIntFixed(frame, number, width, zeroPad, sizeof number);
                b.append(number);
                p = q + 1;
            } else if (conv == 'u' || conv == 'U') {
                formatUnsignedFixed(unsigned(frame), number, width, zeroPad, sizeof number);
                b.append(number);
                p = q + 1;
            } else {
                // Only the "%" is consumed, so the characters after it are read again as ordinary
                // text: "%x" stays "%x".
                b.appendChar('%');
                ++p;
            }
            continue;
        }
        if (*p == '<') {
            if (std::strncmp(p + 1, "frame", 5) == 0) {
                bool zeroPad;
                int width;
                const char* q = readFlagAndWidth(p + 6, zeroPad, width);
                if (*q == '>') {
                    formatIntFixed(frame, number, width, zeroPad, sizeof number);
                    b.append(number);
                    p = q + 1;
                } else {
                    // Only "<" is consumed; "frame" and whatever follows it are then copied as
                    // text.
                    b.appendChar('<');
                    ++p;
                }
            } else {
                // The character after "<" is literal too, never a token start.
                b.append(p, p[1] ? 2 : 1);
                p += p[1] ? 2 : 1;
            }
            continue;
        }
        b.appendChar(*p++);
    }
    if (b.length() > 0)
        out = b.toCharString();
}

void convertPrintfFramePattern(CharString& out, const char* pattern) {
    out = "";
    if (!pattern)
        return;
    StringBuilder b;
    const char* p = pattern;
    while (*p) {
        if (*p == '%') {
            const char* q = p + 1;
            // The "0" flag is just another digit here and travels into the tag: "%04d" becomes
            // "<frame04>".
            while (isDigit(*q))
                ++q;
            // *q is tested first because strchr also finds the terminator of "diuDIU", which would
            // turn a trailing "%" into a tag.
            if (*q && std::strchr("diuDIU", *q)) {
                b.append("<frame").append(p + 1, q - (p + 1)).appendChar('>');
                p = q + 1;
                continue;
            }
        }
        b.appendChar(*p++);
    }
    if (b.length() > 0)
        out = b.toCharString();
}
