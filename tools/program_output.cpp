// Results on stdout, with the reason of the first write that failed.
#include "tools/program_output.h"

#include <errno.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace zktools {

namespace {

// The reason of the first write to stdout that failed; 0 while none has.
std::atomic<int> firstFailure{0};

void noteFailure(int why)
{
    int none = 0;
    firstFailure.compare_exchange_strong(none, why != 0 ? why : EIO);
}

} // namespace

void printOutput(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const int printed = std::vprintf(format, args);
    const int why = errno;
    va_end(args);
    if (printed < 0) noteFailure(why);
}

void writeOutput(const std::string& text)
{
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) noteFailure(errno);
}

int outputFailure()
{
    errno = 0;
    if (std::fflush(stdout) != 0) noteFailure(errno);
    if (!std::ferror(stdout)) return 0;
    noteFailure(EIO);
    return firstFailure.load();
}

} // namespace zktools
