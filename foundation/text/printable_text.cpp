// printableText: one pass over the bytes, each valid UTF-8 sequence kept
// whole unless it is a control character, every other byte escaped.
// utf8OrLatin1: the same validity rules decide whether a text is UTF-8.
#include "foundation/text/printable_text.h"

#include <cstddef>
#include <cstdint>

namespace {

// Length of the valid UTF-8 sequence at text[at] (RFC 3629: shortest form,
// no surrogates, at most U+10FFFF), its code point in `codePoint`; 0 when
// the byte there starts none.
size_t validSequence(std::string_view text, size_t at, uint32_t& codePoint)
{
    const unsigned lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80) {
        codePoint = lead;
        return 1;
    }
    size_t n;
    uint32_t v, least;
    if (lead >= 0xc2 && lead <= 0xdf) {
        n = 2, v = lead & 0x1f, least = 0x80;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        n = 3, v = lead & 0x0f, least = 0x800;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        n = 4, v = lead & 0x07, least = 0x10000;
    } else {
        return 0;  // a continuation byte, an overlong two-byte lead, or beyond U+10FFFF
    }
    if (text.size() - at < n) return 0;
    for (size_t i = 1; i < n; ++i) {
        const unsigned c = static_cast<unsigned char>(text[at + i]);
        if ((c & 0xc0) != 0x80) return 0;
        v = (v << 6) | (c & 0x3f);
    }
    if (v < least || v > 0x10ffff || (v >= 0xd800 && v <= 0xdfff)) return 0;
    codePoint = v;
    return n;
}

bool isControl(uint32_t codePoint) { return codePoint < 0x20 || (codePoint >= 0x7f && codePoint <= 0x9f); }

void appendEscaped(std::string& out, unsigned char byte)
{
    static const char kHex[] = "0123456789abcdef";
    out += "\\x";
    out += kHex[byte >> 4];
    out += kHex[byte & 0x0f];
}

}  // namespace

std::string printableText(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    size_t at = 0;
    while (at < text.size()) {
        uint32_t codePoint = 0;
        const size_t n = validSequence(text, at, codePoint);
        if (n == 0 || isControl(codePoint)) {
            // An invalid byte alone (the next may start a valid sequence), or
            // every byte of a control character.
            const size_t end = at + (n ? n : 1);
            for (; at < end; ++at) appendEscaped(out, static_cast<unsigned char>(text[at]));
            continue;
        }
        if (codePoint == '\\')
            out += "\\\\";
        else
            out.append(text.data() + at, n);
        at += n;
    }
    return out;
}

std::string utf8OrLatin1(std::string_view text)
{
    uint32_t codePoint = 0;
    size_t at = 0;
    for (size_t n; at < text.size() && (n = validSequence(text, at, codePoint)) != 0;) at += n;
    if (at == text.size()) return std::string(text);
    std::string out;
    out.reserve(2 * text.size());
    for (const char c : text) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
            out += c;
        } else {
            out += char(0xc0 | (byte >> 6));
            out += char(0x80 | (byte & 0x3f));
        }
    }
    return out;
}
