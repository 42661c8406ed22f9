// A text from outside the program (a name read from a file, a path given on
// the command line, an error text that carries one) made safe to print on a
// terminal: nothing in it can move the cursor, clear the screen, retitle the
// window or otherwise speak to the terminal, and the printed form reads back
// to the bytes it came from.
//
// Each byte of a control character (C0 0x00-0x1f, DEL 0x7f, and the C1
// controls U+0080-U+009F in their UTF-8 form) and each byte that is not part
// of valid UTF-8 (a broken or overlong sequence, a surrogate, a code point
// above U+10FFFF) is written as "\xNN" (two lower-case hex digits); a
// backslash is written as "\\", so that every backslash printed starts an
// escape; valid UTF-8 otherwise stays as it is.
//
// For the terminal only: what is written into files (names in a written
// file, the file names made from them) keeps its bytes.
#pragma once

#include <string>
#include <string_view>

std::string printableText(std::string_view text);
