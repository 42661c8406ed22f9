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

// A text from outside as UTF-8, for showing: kept when it is valid UTF-8
// already, otherwise each byte taken as the Latin-1 character of its value
// (0xE9 is "é", in UTF-8 0xC3 0xA9). Names stored as Latin-1 (the object
// names of proxy-mesh files) read as they were meant, and names written as
// UTF-8 (those carried over from an archive) as they are. The result is
// still to be made printable: controls stay controls (0x9B becomes U+009B).
std::string utf8OrLatin1(std::string_view text);
