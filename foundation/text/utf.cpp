// UTF-8 <-> UTF-16 with the escape range U+100000..U+1000FF for bytes that
// are not valid UTF-8. An invalid sequence is carried one byte at a time:
// its first byte is escaped and decoding resumes at the next byte, which is
// the same as escaping every byte taken before the sequence broke, since a
// continuation byte met as a lead is itself invalid.
#include "foundation/text/utf.h"

namespace {

constexpr uint32_t kEscapeBase = 0x100000;
constexpr uint32_t kEscapeLast = 0x1000FF;

bool isHighSurrogate(uint32_t v) { return v >= 0xD800 && v <= 0xDBFF; }
bool isLowSurrogate(uint32_t v) { return v >= 0xDC00 && v <= 0xDFFF; }

int leadingOnes(unsigned byte) {
    int n = 0;
    while (n < 8 && (byte & (0x80u >> n)))
        ++n;
    return n;
}

// Decodes one valid UTF-8 sequence at p; returns its length, or 0 when the
// sequence is invalid (broken, overlong, in the escape range, or 0x110000 and
// above). Stops at the terminator, which is never a continuation byte.
int decodeUtf8(const unsigned char* p, uint32_t* value) {
    const unsigned lead = p[0];
    if (lead < 0x80) {
        *value = lead;
        return 1;
    }
    const int n = leadingOnes(lead);
    if (n < 2 || n > 4)
        return 0;  // a continuation byte as lead, or 5 bytes and more
    uint32_t v = lead & (0x7Fu >> n);
    for (int i = 1; i < n; ++i) {
        const unsigned c = p[i];
        if ((c & 0xC0) != 0x80)
            return 0;
        v = (v << 6) | (c & 0x3F);
    }
    static const uint32_t kLimit[] = {0x7F, 0x7FF, 0xFFFF};
    if (v <= kLimit[n - 2] || (v >= kEscapeBase && v <= kEscapeLast) || v >= 0x110000)
        return 0;
    *value = v;
    return n;
}

}  // namespace

int utf8ToUtf16(const char* text, char16_t* buffer, int size) {
    int count = 0;
    if (text) {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
        while (*p) {
            uint32_t v = 0;
            int taken = decodeUtf8(p, &v);
            if (taken == 3 && isHighSurrogate(v)) {
                uint32_t next = 0;
                if (decodeUtf8(p + 3, &next) == 3 && isLowSurrogate(next))
                    taken = 0;
            }
            if (taken == 0) {
                v = kEscapeBase + *p;
                taken = 1;
            }
            const int units = v > 0xFFFF ? 2 : 1;
            if (buffer) {
                if (count >= size || (units == 2 && count + 2 >= size))
                    break;
                if (units == 1) {
                    buffer[count] = static_cast<char16_t>(v);
                } else {
                    buffer[count] = static_cast<char16_t>(0xD800 + ((v - 0x10000) >> 10));
                    buffer[count + 1] = static_cast<char16_t>(0xDC00 + (v & 0x3FF));
                }
            }
            count += units;
            p += taken;
        }
    }
    if (buffer && count < size)
        buffer[count] = 0;
    return count;
}

int utf16ToUtf8(const char16_t* text, char* buffer, int size) {
    int count = 0;
    if (text) {
        const char16_t* u = text;
        while (*u) {
            uint32_t v = 0;
            const int taken = decodeUtf16(u, &v) == 2 ? 2 : 1;
            unsigned char bytes[4];
            int length;
            if (v >= kEscapeBase && v <= kEscapeLast) {
                bytes[0] = static_cast<unsigned char>(v - kEscapeBase);
                length = 1;
            } else if (v <= 0x7F) {
                bytes[0] = static_cast<unsigned char>(v);
                length = 1;
            } else if (v <= 0x7FF) {
                bytes[0] = static_cast<unsigned char>(0xC0 | (v >> 6));
                bytes[1] = static_cast<unsigned char>(0x80 | (v & 0x3F));
                length = 2;
            } else if (v <= 0xFFFF) {
                bytes[0] = static_cast<unsigned char>(0xE0 | (v >> 12));
                bytes[1] = static_cast<unsigned char>(0x80 | ((v >> 6) & 0x3F));
                bytes[2] = static_cast<unsigned char>(0x80 | (v & 0x3F));
                length = 3;
            } else {
                bytes[0] = static_cast<unsigned char>(0xF0 | (v >> 18));
                bytes[1] = static_cast<unsigned char>(0x80 | ((v >> 12) & 0x3F));
                bytes[2] = static_cast<unsigned char>(0x80 | ((v >> 6) & 0x3F));
                bytes[3] = static_cast<unsigned char>(0x80 | (v & 0x3F));
                length = 4;
            }
            if (buffer) {
                if (count + length > size)
                    break;
                for (int i = 0; i < length; ++i)
                    buffer[count + i] = static_cast<char>(bytes[i]);
            }
            count += length;
            u += taken;
        }
    }
    if (buffer && count < size)
        buffer[count] = 0;
    return count;
}

int encodeUtf16(uint32_t codePoint, char16_t* buffer) {
    if (codePoint > 0x10FFFF)
        return -1;
    if (codePoint <= 0xFFFF) {
        if (buffer)
            buffer[0] = static_cast<char16_t>(codePoint);
        return 1;
    }
    if (buffer) {
        buffer[0] = static_cast<char16_t>(0xD800 + ((codePoint - 0x10000) >> 10));
        buffer[1] = static_cast<char16_t>(0xDC00 + (codePoint & 0x3FF));
    }
    return 2;
}

int decodeUtf16(const char16_t* units, uint32_t* codePoint) {
    const uint32_t first = units[0];
    if (isHighSurrogate(first) && isLowSurrogate(units[1])) {
        *codePoint = 0x10000 + ((first - 0xD800) << 10) + (static_cast<uint32_t>(units[1]) - 0xDC00);
        return 2;
    }
    *codePoint = first;
    return isHighSurrogate(first) || isLowSurrogate(first) ? -1 : 1;
}

int utf8SequenceLength(const char* text) {
    if (!text || !*text)
        return 0;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    if (p[0] < 0x80)
        return 1;
    const int n = leadingOnes(p[0]);
    if (n < 2 || n > 4)
        return 0;
    for (int i = 1; i < n; ++i)
        if ((p[i] & 0xC0) != 0x80)
            return 0;
    return n;
}
