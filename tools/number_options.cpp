// Option values: taken after their option, numbers checked whole.
#include "tools/number_options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace zktools {

bool parseInt(const char* text, long min, long max, long& out)
{
    if (!text || !*text) return false;
    char* end = nullptr;
    // errno is cleared first because strtol sets it only on overflow (ERANGE); a value left from
    // an earlier call would refuse a good number.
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
    // strtof also reads "inf" and "nan", which isfinite turns away; a word such as "1e50"
    // overflows and sets errno.
    if (errno || *end || !std::isfinite(v) || v < min || v > max) return false;
    out = v;
    return true;
}

const char* optionValue(int argc, char** argv, int& i)
{
    if (i + 1 >= argc) return nullptr;
    const char* v = argv[i + 1];
    // A lone "-" and words like "-3" or "-.5" count as values; "-x" or "--" is taken as the next
    // option, and i stays put.
    if (v[0] == '-' && v[1] != '\0' && !(v[1] >= '0' && v[1] <= '9') && v[1] != '.') return nullptr;
    return argv[++i];
}

bool takeNamesAfterOptions(int argc, char** argv, int& i, std::vector<std::string>& names)
{
    if (std::string(argv[i]) != "--") return false;
    for (++i; i < argc; ++i) names.push_back(argv[i]);
    return true;
}

std::string missingValue(const std::string& option) { return option + " needs a value"; }

std::string needsOption(const std::string& option, const std::string& other) { return option + " needs " + other; }

} // namespace zktools
