// Coloured console output.
//
// Code colours its messages with the escape sequences of the colour table
// below (ESC, then the text shown). zkutils_cprint writes a text to standard
// output: with colour asked for, and only when the output is a terminal and
// NO_COLOR is unset or empty, each known sequence becomes the terminal's
// sequence for that colour (foreground only, so the background stays) and
// the default colours are restored at the end of the call; otherwise every
// sequence (ESC up to and including the next 'm') is removed and the plain
// text written. Unknown sequences are removed in both cases.
//
//   "[0;31m" red, "[0;32m" green, "[0;33m" yellow, "[0;34m" cyan,
//   "[1;34m" bright cyan, "[0;35m" magenta, "[0m" back to the default.
//
// A sequence that reaches 63 characters without its 'm' ends the processing
// with "zkutils_cprint: Incorrect ESC length!" on its own line; the text
// before it is still written. One call's output is written as one piece
// (the stream is locked for the call), so calls from several threads do not
// mix within a line.
#pragma once

#include "foundation/printf_format.h"

#include <cstdio>

// Only the flag's low byte counts. A null or empty text writes nothing.
void zkutils_cprint(int colour, const char* text);
// The same on another stream, coloured only when that stream is a terminal.
void zkutils_cprintTo(FILE* out, int colour, const char* text);
// printf-style form of zkutils_cprint; a null or empty format does nothing.
// Texts of any length are written whole.
void cprintf(int colour, const char* format, ...) ZK_PRINTF_FORMAT(2, 3);
