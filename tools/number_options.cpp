// Option values as numbers, checked whole.
#include "tools/number_options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace zktools {

bool parseInt(const char* text, long min, long max, long& out)
{
    if (!text || !*text) return false;
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (errno || *end || v < min || v > max) return false;
    out = v;
    return true;
}

bool parseFloat(const char* text, float min, float max, float& out)
{
    if (!text || !*text) return false;
    char* end = nullptr;
    errno = 0;
    const float v = std::strtof(text, &end);
    if (errno || *end || !std::isfinite(v) || v < min || v > max) return false;
    out = v;
    return true;
}

} // namespace zktools
