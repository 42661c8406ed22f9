// Exceptions at the top of a program turned into a message and exit code 1.
#include "tools/program_main.h"

#include <cstdio>
#include <exception>
#include <string>

#include "foundation/core/error.h"
#include "foundation/process/interrupt_cleanup.h"
#include "tools/program_message.h"

namespace zktools {

namespace {

// The exit code earned once the output is in place; -1 before.
int earned = -1;

// Runs the body as runMain says: its exit code, or 1.
int runBody(const char* program, int (*body)(int, char**), int argc, char** argv)
{
    std::string why;
    earned = -1;
    try {
        return body(argc, argv);
    } catch (...) {
        try {
            why = ZkUtils::exceptionText(std::current_exception());
        } catch (...) {
            why = "out of memory";  // no memory even for the text
        }
    }
    const bool done = earned >= 0;
    try {
        printMessage(program, (done ? "done, but the summary is left out: " : "") + why);
    } catch (...) {
        // No memory even for the message: say it plainly.
        std::fprintf(stderr, done ? "%s: done, but the summary is left out: out of memory\n" : "%s: out of memory\n",
                     program);
    }
    return done ? earned : 1;
}

} // namespace

void outputInPlace(int code) { earned = code; }

int runMain(const char* program, int (*body)(int, char**), int argc, char** argv)
{
    const int code = runBody(program, body, argc, argv);
    // A signal taken or pending ends the program by the signal, never the
    // exit passing over it.
    endInterruptWatch(code);
    return code;
}

} // namespace zktools
