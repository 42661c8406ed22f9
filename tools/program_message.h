// The one way the programs' messages reach stderr.
#pragma once

#include <string>

namespace zktools {

// Prints "<program>: <message>" and a line end on stderr, the message made
// printable (printableText): names read from files, paths given on the
// command line and error texts that carry them cannot speak to the
// terminal. Every message a program prints on stderr leaves through here.
void printMessage(const char* program, const std::string& message);

} // namespace zktools
