// Small operations on path texts in fixed buffers.
//
// The separator is '/' (a backslash is an ordinary file-name byte here).
// Every `size` counts the terminator; results are always terminated and cut
// to the buffer.
#pragma once

bool isPathSeparator(char c);

// In place: every run of separators shrinks to one ("a///b" -> "a/b",
// "//x" -> "/x").
void collapseSeparators(char* path);

// When the text ends within size, removes its trailing separators, always
// keeping the first character ("/" stays "/"), and returns the new length; a
// text not terminated within size is left alone and size is returned.
int stripTrailingSeparators(char* buf, int size);

// Appends '/' unless the text is empty, is not terminated within size, or
// already ends with a separator.
void appendPathSeparator(char* buf, int size);

// Appends name, with a '/' before it when the text is not empty, does not end
// with a separator and name is not empty; a separator at the start of name is
// dropped.
void appendPathComponent(char* buf, const char* name, int size);

// Copies src into dst (dstSize bytes) with every character other than 0-9,
// A-Z and a-z replaced by '_', cut to dstSize - 1 characters. Returns the
// length written (0 and an empty text for a null or empty src; 0 and nothing
// written for dstSize below 1).
int makeIdentifier(const char* src, char* dst, int dstSize);
