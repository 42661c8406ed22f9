// Exceptions at the top of a program turned into a message and exit code 1.
#include "tools/program_main.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <new>

#include "foundation/core/error.h"
#include "tools/program_message.h"

namespace zktools {

int runMain(const char* program, int (*body)(int, char**), int argc, char** argv)
{
    const char* why = nullptr;
    char text[1100];
    try {
        return body(argc, argv);
    } catch (const std::bad_alloc&) {
        why = "out of memory";
    } catch (const ZkUtils::ExceptionMsg& e) {
        // The pools and sequences say so when an allocation fails.
        if (std::strstr(e.getMessage(), "allocate memory")) {
            why = "out of memory";
        } else {
            std::snprintf(text, sizeof text, "%s", e.getMessage());
            why = text;
        }
    } catch (const std::exception& e) {
        std::snprintf(text, sizeof text, "%s", e.what());
        why = text;
    } catch (...) {
        why = "unknown exception";
    }
    try {
        printMessage(program, why);
    } catch (...) {
        // No memory even for the message: say it plainly.
        std::fprintf(stderr, "%s: out of memory\n", program);
    }
    return 1;
}

} // namespace zktools
