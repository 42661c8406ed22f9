// Option values on the tools' command lines: taking the value after an
// option, numbers, the end of the options ("--"), and the messages every
// program gives for a missing value and for an option that needs another.
#pragma once

#include <string>
#include <vector>

namespace zktools {

// A whole decimal number in [min, max]: true and out set, or false (out left
// as it was) for an empty text, trailing characters, an overflow or a value
// outside the range.
bool parseInt(const char* text, long min, long max, long& out);

// A finite decimal number in [min, max], with the same rules.
bool parseFloat(const char* text, float min, float max, float& out);

// The value after the option argv[i], advancing i to it; null (i kept) when
// there is none or the next argument is another option (it starts with '-'
// and is not a negative number).
const char* optionValue(int argc, char** argv, int& i);

// True when argv[i] is "--", the end of the options: every argument after it
// is a name (also one that starts with '-'); they are appended to `names` and
// i moves to the last argument.
bool takeNamesAfterOptions(int argc, char** argv, int& i, std::vector<std::string>& names);

// "OPTION needs a value": the one wording of a missing value.
std::string missingValue(const std::string& option);

// "OPTION needs OTHER": an option given without the one it works with.
std::string needsOption(const std::string& option, const std::string& other);

} // namespace zktools
