// The programs' messages on stderr, made printable.
#include "tools/program_message.h"

#include <cstdio>

#include "foundation/text/printable_text.h"

namespace zktools {

void printMessage(const char* program, const std::string& message)
{
    std::fprintf(stderr, "%s: %s\n", program, printableText(message).c_str());
}

} // namespace zktools
