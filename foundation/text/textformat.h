// Bounded printf-style formatting into a caller's buffer, texts of durations,
// versions and large numbers, and a high-resolution timer.
#pragma once

#include "foundation/printf_format.h"

#include <cstdint>

// Formats into buf, bounded by size (which counts the terminator); the buffer
// is always terminated. Returns the length written, or -1 when the text did
// not fit (buf then holds its first size - 1 characters) or could not be
// formatted. With size below 1 nothing is written and 0 is returned.
int printToBuffer(char* buf, int size, const char* fmt, ...) ZK_PRINTF_FORMAT(3, 4);

// Texts of values. Each writes at most size - 1 characters into buf and
// terminates it (nothing for a size below 1); a text that does not fit is cut
// at its end. They return buf.
//
// formatDuration: "%2ih %2im %4.1fs" with whole hours, whole minutes within
// the hour and seconds within the minute, computed in single precision
// (3725500 ms -> " 1h  2m  5.5s").
char* formatDuration(int milliseconds, char* buf, int size);
// "%x.%02x.%02x" of the bytes (version >> 16) & 0xFF, (version >> 8) & 0xFF and
// version & 0xFF (0x030201 -> "3.02.01").
char* formatVersion(int version, char* buf, int size);
// Decimal, with a leading minus for negative values.
char* int64ToDecimal(int64_t value, char* buf, int size);
char* uint64ToDecimal(uint64_t value, char* buf, int size);
// Decimal with a comma between groups of three digits ("1,234,567", "-1,234").
char* int64ToGroupedDecimal(int64_t value, char* buf, int size);

// Measures time on the monotonic high-resolution counter. Units: 1
// milliseconds, 2 microseconds, 3 nanoseconds; any other code measures 0, as
// does every measurement when no counter is available (frequency 0).
// Conversions truncate and do not overflow for any tick difference.
class Timer {
public:
    enum Unit { MILLISECONDS = 1, MICROSECONDS = 2, NANOSECONDS = 3 };

    Timer();

    int64_t restart(int unit);   // time since start; then start = lastLap = now
    int64_t elapsed(int unit);   // time since start; changes nothing
    int64_t lap(int unit);       // time since lastLap; then lastLap = now
    int getFinestUnit() const;   // finest unit the counter resolves, 0 when none
    int64_t getResolutionNs() const;  // nanoseconds per tick, 0 without counter

    int64_t frequency;  // counter ticks per second, 0 when unavailable
    int64_t start;      // counter at construction or the last restart
    int64_t lastLap;    // counter at the last lap, restart or construction

private:
    int64_t convert(int64_t ticks, int unit) const;
};
