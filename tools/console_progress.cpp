// The terminal bar and the tools' progress callback.
#include "tools/console_progress.h"

#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>

#include "tools/program_message.h"

namespace zktools {

// out_ stays null when stderr is not a terminal, and then show and endLine write nothing.
TerminalBar::TerminalBar() : out_(isatty(fileno(stderr)) ? stderr : nullptr) {}

void TerminalBar::show(const std::string& label, double fraction)
{
    if (!out_) return;
    // NaN fails the comparison and becomes 0, and values above 1 are cut: 1.7 becomes 1.0, -0.2
    // becomes 0.
    fraction = fraction > 0.0 ? std::min(1.0, fraction) : 0.0;
    const int width = 40;
    // The value is rounded: 0.42 gives 0.42*40+0.5 = 17.3, so 17 marks, 23 dots and 42%.
    const int filled = int(fraction * width + 0.5);
    char line[128];
    std::snprintf(line, sizeof line, "[%.*s%.*s] %3d%%", filled, "########################################",
                  width - filled, "........................................", int(fraction * 100.0 + 0.5));
    std::string text = label.empty() ? std::string(line) : label + " " + line;
    // A line already on screen with the same text is not redrawn.
    if (open_ && text == shown_) return;
    // Blanks cover what is left of a longer line drawn before.
    const size_t blanks = shown_.size() > text.size() ? shown_.size() - text.size() : 0;
    // The carriage return draws over the old line in place.
    std::fprintf(out_, "\r%s%*s", text.c_str(), int(blanks), "");
    std::fflush(out_);
    shown_ = std::move(text);
    open_ = true;
}

void TerminalBar::endLine()
{
    if (out_ && open_) {
        std::fputc('\n', out_);
        std::fflush(out_);
    }
    open_ = false;
    // With shown_ cleared, the next show pads nothing and draws even an unchanged text.
    shown_.clear();
}

ConsoleProgress::ConsoleProgress(const char* program, TerminalBar& bar, bool followProgress)
    : program_(program), bar_(bar), follow_(followProgress)
{
}

void ConsoleProgress::setTotal(int total)
{
    total_ = total;
    position_ = 0;
}

void ConsoleProgress::setProgress(int value)
{
    position_ = value;
    // A total of zero or less shows 0 rather than dividing by zero.
    if (follow_) bar_.show(step_, total_ > 0 ? double(value) / double(total_) : 0.0);
}

void ConsoleProgress::setStepName(const char* name)
{
    step_ = name ? name : "";
}

void ConsoleProgress::logMessage(int, int level, const char* fmt, ...)
{
    if (level > LEVEL_WARNING || !fmt) return;
    char text[1024];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    size_t n = std::strlen(text);
    while (n > 0 && text[n - 1] == '\n') text[--n] = '\0';
    // The bar line is ended first, so the message does not overwrite the bar.
    bar_.endLine();
    printMessage(program_.c_str(), text);
}

} // namespace zktools
