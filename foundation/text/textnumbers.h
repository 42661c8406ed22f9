// Integers as text in a base, and numbers read from text.
//
// intToText / int64ToText (value, buf, base, size) -> buf: digits
// "0123456789ABCDEF"; size counts the terminator. A base outside 2..16 gives
// the empty text; 0 gives "0" when size is 2 or more. A number too long for
// the buffer keeps its lowest digits. A negative value gets its minus sign in
// base 10 only (when room is left); other bases write the digits of its
// absolute value. Nothing is written when size is below 1.
//
// textToInt / textToInt64: lenient; leading white space, an optional minus,
// then an optional plus ("-+5" is 5: the plus cancels the minus), then decimal
// digits to the end of the text. Anything else (trailing blanks included) and
// a null text give 0. Digits beyond the type's width wrap around.
//
// The strict parsers take a text only when all of it is the number; on
// failure out keeps its value (parseFloat and parseFloatN store the converted
// value before the final test). Their limits are those of the 32-bit result,
// whatever the width of the C library's long.
#pragma once

#include <cstdint>

char* intToText(int32_t value, char* buf, int base, int size);
char* int64ToText(int64_t value, char* buf, int base, int size);

int32_t textToInt(const char* text);
int64_t textToInt64(const char* text);

// Unsigned number in base 0 (by prefix, as strtoul) or 2..36 that fits 32 bits.
// False for a null or empty text, another base, or, for bases up to 10, a
// first character that is not a digit.
bool parseUnsigned(int& out, const char* text, int base);
// Signed decimal 32-bit number; the first character must be a digit or a sign.
bool parseInt(int& out, const char* text);
// Float (strtof); the first character must be a digit or a sign; false on a
// range error (also for values too small for a float) or leftover characters.
bool parseFloat(float& out, const char* text);
// As parseFloat, but the number's text may be followed by other characters
// when it ends exactly at `length`: true when the number is at most length
// characters long and ends at length or at the end of the text.
bool parseFloatN(float& out, const char* text, int length);
