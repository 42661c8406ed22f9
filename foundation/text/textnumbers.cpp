// Integer texts in bases 2..16 and strict and lenient number parsing.
#include "foundation/text/textnumbers.h"

#include <cctype>
#include <climits>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// Indexed by a remainder below the base, which unsignedToText keeps at 16 or less.
const char kDigits[] = "0123456789ABCDEF";

// Digits come out lowest first, and the text is reversed at the end. The loop stops once size - 1
// characters are written, which is why a long number keeps its lowest digits. For -255 in base 10
// the loop writes "552-", which the reversal turns into "-255".
char* unsignedToText(uint64_t magnitude, bool negative, char* buf, int base, int size) {
    if (!buf || size < 1)
        return buf;
    buf[0] = 0;
    if (base < 2 || base > 16)
        return buf;
    // Zero needs its own case because the digit loop writes nothing for it.
    if (magnitude == 0) {
        if (size >= 2) {
            buf[0] = '0';
            buf[1] = 0;
        }
        return buf;
    }
    int n = 0;
    while (magnitude != 0 && n < size - 1) {
        buf[n++] = kDigits[magnitude % unsigned(base)];
        magnitude /= unsigned(base);
    }
    // The sign is appended after the digits so that the reversal puts it in front; when there is
    // no room it is dropped.
    if (negative && base == 10 && n < size - 1)
        buf[n++] = '-';
    for (int i = 0, j = n - 1; i < j; ++i, --j) {
        const char t = buf[i];
        buf[i] = buf[j];
        buf[j] = t;
    }
    buf[n] = 0;
    return buf;
}

template <class Unsigned>
Unsigned lenientParse(const char* text) {
    if (!text)
        return 0;
    const char* p = text;
    while (std::isspace(static_cast<unsigned char>(*p)))
        ++p;
    bool negative = false;
    if (*p == '-') {
        negative = true;
        ++p;
    }
    if (*p == '+') {
        negative = false;
        ++p;
    }
    Unsigned v = 0;
    for (; *p; ++p) {
        if (*p < '0' || *p > '9')
            return 0;
        // Arithmetic stays in Unsigned, so overflow wraps modulo the type's width instead of being
        // undefined.
        v = Unsigned(v * 10u + Unsigned(*p - '0'));
    }
    // Negating in the unsigned type and converting in the caller gives the two's-complement value:
    // "-5" becomes 0u - 5, which int32_t() turns into -5.
    return negative ? Unsigned(0u - v) : v;
}

bool startsNumber(const char* text) {
    return (*text >= '0' && *text <= '9') || *text == '+' || *text == '-';
}

}  // namespace

char* intToText(int32_t value, char* buf, int base, int size) {
    // Negating after the conversion to unsigned gives the magnitude of INT32_MIN (2147483648)
    // without signed overflow.
    const uint32_t magnitude = value < 0 ? 0u - uint32_t(value) : uint32_t(value);
    return unsignedToText(magnitude, value < 0, buf, base, size);
}

char* int64ToText(int64_t value, char* buf, int base, int size) {
    const uint64_t magnitude = value < 0 ? 0u - uint64_t(value) : uint64_t(value);
    return unsignedToText(magnitude, value < 0, buf, base, size);
}

int32_t textToInt(const char* text) { return int32_t(lenientParse<uint32_t>(text)); }

int64_t textToInt64(const char* text) { return int64_t(lenientParse<uint64_t>(text)); }

bool parseUnsigned(int& out, const char* text, int base) {
    if (!text || !*text || base < 0 || base == 1 || base > 36)
        return false;
    // strtoull would skip leading blanks and accept a sign, so this check refuses those for bases
    // up to 10. The check is not made for base 0 or for bases above 10.
    if (base <= 10 && !(*text >= '0' && *text <= '9'))
        return false;
    // Cleared because strtoull sets errno only on a range error, so a stale ERANGE would refuse a
    // good text.
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text, &end, base);
    // A minus makes strtoull wrap ("-1" is its largest value): the 32-bit
    // limit refuses those as well.
    if (errno == ERANGE || *end != 0 || end == text || v > 0xFFFFFFFFull)
        return false;
    // A value above INT_MAX is kept as its 32-bit pattern: "4294967295" is stored as -1.
    out = int(uint32_t(v));
    return true;
}

bool parseInt(int& out, const char* text) {
    if (!text || !startsNumber(text))
        return false;
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text, &end, 10);
    // The range is checked on long long, so the limits are those of int32_t even where long is 64
    // bits.
    if (errno == ERANGE || *end != 0 || end == text || v < INT32_MIN || v > INT32_MAX)
        return false;
    out = int(v);
    return true;
}

// strtof may read past length, so the text must still be terminated. For "1.5x" with length 3,
// used is 3 and the call succeeds. With length 4, end points at 'x' and it fails. "1.25" with
// length 3 fails because used is 4.
bool parseFloatN(float& out, const char* text, int length) {
    if (!text || length < 1 || !startsNumber(text))
        return false;
    errno = 0;
    char* end = nullptr;
    out = std::strtof(text, &end);
    const long used = long(end - text);
    return errno != ERANGE && used > 0 && used <= length && (used == length || *end == 0);
}

bool parseFloat(float& out, const char* text) {
    // The whole text is the number exactly when it ends at the text's length.
    return text && parseFloatN(out, text, int(strnlen(text, size_t(INT_MAX))));
}
