// Numbers given as option values on the tools' command lines.
#pragma once

namespace zktools {

// A whole decimal number in [min, max]: true and out set, or false (out left
// as it was) for an empty text, trailing characters, an overflow or a value
// outside the range.
bool parseInt(const char* text, long min, long max, long& out);

// A finite decimal number in [min, max], with the same rules.
bool parseFloat(const char* text, float min, float max, float& out);

} // namespace zktools
