// Exceptions at the top of a program turned into a message and exit code 1.
#include "tools/program_main.h"

#include <cstdio>
#include <exception>
#include <string>

#include "foundation/core/error.h"
#include "tools/program_message.h"

namespace zktools {

int runMain(const char* program, int (*body)(int, char**), int argc, char** argv)
{
    std::string why;
    try {
        return body(argc, argv);
    } catch (...) {
        try {
            why = ZkUtils::exceptionText(std::current_exception());
        } catch (...) {
            why = "out of memory";  // no memory even for the text
        }
    }
    try {
        printMessage(program, why.c_str());
    } catch (...) {
        // No memory even for the message: say it plainly.
        std::fprintf(stderr, "%s: out of memory\n", program);
    }
    return 1;
}

} // namespace zktools
