// Frame numbers in file-name patterns.
//
// A pattern names every frame of a sequence in one of three notations:
//   "#"        every "#" stands for the frame number padded to a number of
//              digits; a pattern without "#" gets the number before its
//              extension (makeFrameFileName);
//   printf     "%d", "%i", "%u" (upper case too) with an optional "0" flag and
//              a width, as in "%04d";
//   tag        "<frame", an optional "0" flag, an optional width and ">", as in
//              "<frame04>".
// expandFramePattern puts a frame into the printf and tag notations;
// convertPrintfFramePattern turns printf notation into tags. Pattern text may
// use '/' or '\\' as separator. Every `size` counts the terminator; results
// are always terminated and cut to the buffer.
#pragma once

#include "foundation/core/charstring.h"

// Widths above this count as this in expandFramePattern.
constexpr int kMaxFrameWidth = 12;

// out = name with text inserted before its extension: the extension starts at
// the last "." that follows the last separator and is not the first
// character. With addDot a "." goes between the stem and text unless the stem
// ends in one ("shot.exr" + "0012" -> "shot.0012.exr"; without addDot
// "shot0012.exr"). The extension is dropped when it does not fit whole.
// Without extension, out = name + text.
void insertBeforeExtension(const char* name, const char* text, char* out, int outSize,
                           bool addDot);

// dst = src with every occurrence of pattern replaced; with addDot, a "." is
// written before an occurrence that is not at the start and not preceded by a
// ".". Returns 1 when something was replaced or the output was cut, else 0. An
// empty pattern copies src (cut) and returns 0.
int replaceSubstring(char* dst, int dstSize, const char* src, const char* pattern,
                     const char* replacement, bool addDot);

// Writes value into dst (capacity bytes). width > 0: exactly min(width,
// capacity - 1) characters, digits from the right (only the last ones when
// there are more), zeros or blanks before them; a negative value shows its
// "-" first (zero padding) or right before the digits (blank padding), and in
// place of the first digit when the digits fill the width. width <= 0: plain
// decimal. Returns the length written.
int formatIntFixed(int value, char* dst, int width, bool zeroPad, int capacity);
// The same for an unsigned value; width <= 0 gives the empty text.
int formatUnsignedFixed(unsigned value, char* dst, int width, bool zeroPad, int capacity);

// "#" notation: digits > 0 replaces every "#" by the frame zero-padded to
// digits (at most 32) characters, or, for a pattern without "#", inserts it
// before the extension (insertBeforeExtension with addDot); digits <= 0
// removes every "#". A null out does nothing; a null pattern gives "".
void makeFrameFileName(const char* pattern, int digits, int frame, char* out, int outSize,
                       bool addDot);

// printf and tag notations: "%%" stays as two characters; "%[0][width]d|i|D|I"
// and "<frame[0][width]>" become the frame (formatIntFixed, width at most 12),
// "%[0][width]u|U" the frame as unsigned (formatUnsignedFixed, so "%u" without
// a width gives nothing). Anything else is literal: a "%" without conversion,
// a "<frame" without ">", and "<" with the character after it.
void expandFramePattern(CharString& out, const char* pattern, int frame);

// Every "%" followed by digits and one of d i u D I U becomes "<frame" + the
// digits + ">"; everything else is copied ("%%d" -> "%<frame>", "%-4d" stays).
void convertPrintfFramePattern(CharString& out, const char* pattern);
