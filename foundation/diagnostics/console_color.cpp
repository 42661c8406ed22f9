// zkutils_cprint: scans the text for escape sequences, keeping the plain
// characters, and swaps each sequence for the terminal's own (or nothing).
#include "foundation/diagnostics/console_color.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

namespace {

constexpr char kEsc = 27;
constexpr size_t kMaxSequence = 63;  // ESC included

struct ColourEntry {
    const char* sequence;  // after ESC
    const char* terminal;  // what the terminal is sent, after ESC
};

// Foreground only: "22" takes back the bold of bright cyan without
// touching the background.
const ColourEntry kColours[] = {
    {"[0;31m", "[22;31m"},  // red
    {"[0;32m", "[22;32m"},  // green
    {"[0;33m", "[22;33m"},  // yellow
    {"[0;34m", "[22;36m"},  // cyan
    {"[1;34m", "[1;36m"},   // bright cyan
    {"[0;35m", "[22;35m"},  // magenta
    {"[0m", "[0m"},         // default
};

bool colourWanted(FILE* out) {
    const char* noColour = std::getenv("NO_COLOR");
    if (noColour && *noColour)
        return false;
    const int fd = fileno(out);
    return fd >= 0 && isatty(fd);
}

// The table entry whose text begins the sequence (ESC excluded), or null.
const ColourEntry* lookup(const std::string& sequence) {
    for (const ColourEntry& e : kColours) {
        if (sequence.compare(1, std::strlen(e.sequence), e.sequence) == 0)
            return &e;
    }
    return nullptr;
}

}  // namespace

void zkutils_cprintTo(FILE* out, int colour, const char* text) {
    if (!out || !text || !*text)
        return;
    const bool translate = (colour & 0xFF) != 0 && colourWanted(out);
    std::string result;
    std::string sequence;
    bool inSequence = false;
    bool coloured = false;
    bool tooLong = false;
    for (const char* p = text; *p; ++p) {
        if (!inSequence) {
            if (*p == kEsc) {
                inSequence = true;
                sequence.assign(1, kEsc);
            } else {
                result += *p;
            }
            continue;
        }
        sequence += *p;
        if (*p == 'm') {
            inSequence = false;
            const ColourEntry* entry = translate ? lookup(sequence) : nullptr;
            if (entry) {
                result += kEsc;
                result += entry->terminal;
                coloured = std::strcmp(entry->sequence, "[0m") != 0;
            }
        } else if (sequence.size() >= kMaxSequence) {
            tooLong = true;
            break;
        }
    }
    if (coloured) {
        result += kEsc;
        result += "[0m";
    }
    flockfile(out);
    fwrite(result.data(), 1, result.size(), out);
    if (tooLong)
        fputs("zkutils_cprint: Incorrect ESC length!\n", out);
    fflush(out);
    funlockfile(out);
}

void zkutils_cprint(int colour, const char* text) {
    zkutils_cprintTo(stdout, colour, text);
}

void cprintf(int colour, const char* format, ...) {
    if (!format || !*format)
        return;
    char small[2048];
    va_list args;
    va_start(args, format);
    const int length = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (length < 0)
        return;
    if (static_cast<size_t>(length) < sizeof small) {
        zkutils_cprint(colour, small);
        return;
    }
    std::string big(static_cast<size_t>(length) + 1, '\0');
    va_start(args, format);
    std::vsnprintf(&big[0], big.size(), format, args);
    va_end(args);
    zkutils_cprint(colour, big.c_str());
}
