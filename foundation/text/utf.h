// Conversion between UTF-8 (the library's text) and UTF-16 (what wide system
// interfaces take), lossless for any byte string: a byte that is not part of
// valid UTF-8 travels as the code point U+100000 + byte (UTF-16 units 0xDBC0,
// 0xDC00 + byte) and comes back as that byte. A genuine UTF-8 encoding of a
// code point in that range counts as invalid, and so does an encoded high
// surrogate directly followed by an encoded low surrogate (it would otherwise
// come back as the 4-byte form of the pair).
//
// With a null buffer the conversions count the units or bytes the text needs
// (without terminator); with a buffer they write at most `size` units or
// bytes, never a partial pair or partial multi-byte form, and terminate when
// there is room. The result is the count written, without the terminator.
// Nothing is allocated.
#pragma once

#include <cstdint>

int utf8ToUtf16(const char* text, char16_t* buffer, int size);
int utf16ToUtf8(const char16_t* text, char* buffer, int size);

// UTF-16 form of one code point: 1 or 2 units, -1 above 0x10FFFF. The buffer
// (two units) may be null.
int encodeUtf16(uint32_t codePoint, char16_t* buffer);
// One code point from UTF-16: 1 (a unit outside the surrogates), 2 (a
// surrogate pair) or -1 (an unpaired surrogate, returned as its own value).
int decodeUtf16(const char16_t* units, uint32_t* codePoint);
// Length of the UTF-8 sequence at text: 1 for ASCII, 2 to 4 for a lead byte
// followed by its continuation bytes, 0 for null or empty text and for any
// broken sequence.
int utf8SequenceLength(const char* text);
