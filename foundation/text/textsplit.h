// Cutting 8-bit texts into pieces.
//
// Texts are NUL-terminated bytes; pieces come back as CharString handles in
// Table<> lists, which are emptied (count 0) before they are filled. A null
// handle means "no text", as opposed to the empty text.
#pragma once

#include "foundation/core/charstring.h"
#include "foundation/core/table.h"

// A piece made by splitString.
struct StringToken {
    CharString text;
    int length = 0;
};

// The result of splitAtFirst; also (pattern, replacement) for replaceMany.
struct StringPair {
    CharString first;
    CharString second;
};

// The part after the first `open` (from the start when there is none) up to
// the last `close` (to the end when there is none), cut to size - 1 characters
// and terminated. False for a null text or buffer, a size below 1, or when the
// close char lies before the start (buf is then the empty text).
bool substringBetween(const char* text, char open, char close, char* buf, int size);
// The same as a handle (the empty text when it fails; null for a null text).
CharString substringBetween(const char* text, char open, char close);

// With startPattern, the search begins behind its first occurrence (none: null);
// with endPattern, the result ends before its first following occurrence
// (none, or nothing in between: null); without it, the rest of the text.
CharString extractBetween(const char* text, const char* startPattern, const char* endPattern);

// first = the text before the first c (null when c is the first character),
// second = everything after it (null when nothing follows). Without c:
// first = the whole text, second null. A null or empty text or c == 0 gives
// two null handles.
StringPair splitAtFirst(const char* text, char c);

// Cuts text at every separator; every piece, empty ones included, is appended
// ("a,b," gives "a", "b", ""). Returns the number of pieces; a null or empty
// text gives 0 and leaves out as it was.
int splitToStrings(const char* text, char separator, Table<CharString>& out);
// The same, each piece with its length.
int splitString(const char* text, char separator, Table<StringToken>& out);
// Cuts text at every byte of the set and appends the non-empty pieces. A null
// or empty text or set gives 0 and leaves out as it was.
int splitAtAnyOf(const char* text, const char* separators, Table<CharString>& out);
