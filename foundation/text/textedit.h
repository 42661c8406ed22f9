// Editing 8-bit texts in place: trimming, removing, unescaping, squeezing;
// escaping into a new text; and set tests on byte values.
//
// The in-place functions never make a text longer, so the caller's buffer
// needs no size. They return -1 for a null buffer unless said otherwise.
#pragma once

#include "foundation/core/charstring.h"

// Removes leading and trailing white space (isspace) and moves the rest to the
// front. Returns the number of characters removed; 0 for a null buffer.
int trimWhitespace(char* buf);

// Removes the first `maximum` occurrences of c (all of them when maximum is
// negative). Returns the number removed.
int removeChar(char* buf, char c, int maximum);

// Drops every escape char that is followed by a char of `escapable` (not NUL)
// and counts it; an escaped escape char leaves one escape char. Escape chars
// followed by anything else stay. Returns the number of escapes removed.
int unescape(char* buf, char escape, const char* escapable);

// Reads the text from the start (or, with fromEnd, from its last byte
// backwards) and keeps every byte read; after a kept byte equal to c, the bytes
// that follow it in the reading direction are dropped while they belong to
// `set` (a null set is {c}). With c == 0 the rule applies after every kept byte
// and also drops following bytes equal to the kept one. Returns the number of
// bytes dropped; -1 for a null or empty buffer.
// Examples: c = '/', set null: every run of '/' becomes one; c = '/', set the
// white space, fromEnd: white space directly before a '/' goes.
int squeezeAfter(char* buf, char c, const char* set, bool fromEnd);

// A new text in which every c is preceded by escape. c == 0, escape == 0 or a
// text without c give a copy; a null text gives the empty text.
CharString escapeChar(const char* text, char c, char escape);

// Tests on the sets of byte values of text and set: mode 0, they share a
// value; mode 1, every value of set occurs in text; mode 2, no value of set
// occurs in text; any other mode is false. A null or empty text or set gives
// true for mode 2 and false otherwise.
bool charSetTest(const char* text, const char* set, int mode);
