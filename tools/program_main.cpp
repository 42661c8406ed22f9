// Exceptions at the top of a program turned into a message and exit code 1;
// the standard streams held open, and stdout looked at before the end.
#include "tools/program_main.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "foundation/core/error.h"
#include "foundation/os/standard_streams.h"
#include "foundation/process/interrupt_cleanup.h"
#include "tools/program_message.h"
#include "tools/program_output.h"

namespace zktools {

namespace {

// The exit code earned once the output is in place; -1 before.
int earned = -1;

const char kLeftOut[] = "done, but the summary is left out: ";

// Says "PROGRAM: " `start` `why` on stderr; with no memory even for the
// message, `start` and `plainly` (a text that needs no escaping).
void say(const char* program, const char* start, const std::string& why, const char* plainly)
{
    try {
        printMessage(program, start + why);
    } catch (...) {
        std::fprintf(stderr, "%s: %s%s\n", program, start, plainly);
    }
}

// Runs the body as runMain says: its exit code, or 1.
int runBody(const char* program, int (*body)(int, char**), int argc, char** argv)
{
    std::string why;
    earned = -1;
    int code = 1;
    bool threw = false;
    try {
        code = body(argc, argv);
    } catch (...) {
        threw = true;
        try {
            why = ZkUtils::exceptionText(std::current_exception());
        } catch (...) {
            why = "out of memory";  // no memory even for the text
        }
    }
    const bool done = earned >= 0;
    if (threw) {
        say(program, done ? kLeftOut : "", why, "out of memory");
        code = done ? earned : 1;
    }
    // What the run printed is written out now, and a write that failed is
    // said: once the output is in place only the summary is lost, and the
    // run keeps its exit code; before, what was printed was the result (all
    // of zkinfo's), and a run that would have succeeded fails.
    const int lost = outputFailure();
    if (lost == 0) return code;
    const char* const reason = std::strerror(lost);
    if (done) {
        if (!threw) say(program, kLeftOut, reason, reason);
        return code;
    }
    say(program, "stdout cannot be written: ", reason, reason);
    return code == 0 ? 1 : code;
}

} // namespace

void outputInPlace(int code) { earned = code; }

int runMain(const char* program, int (*body)(int, char**), int argc, char** argv)
{
    // Before anything is opened: no file of the program's becomes its
    // stdin, stdout or stderr.
    if (const int why = holdStandardStreams()) {
        std::fprintf(stderr, "%s: a closed standard stream cannot be taken with /dev/null: %s\n", program,
                     std::strerror(why));
        return 1;
    }
    const int code = runBody(program, body, argc, argv);
    // A signal taken or pending ends the program by the signal, never the
    // exit passing over it.
    endInterruptWatch(code);
    return code;
}

} // namespace zktools
