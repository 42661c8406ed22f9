// printToBuffer, value texts and Timer. printToBuffer reports a cut text with -1 (C99's
// vsnprintf would report the length it needed); the timer reads
// std::chrono::steady_clock and converts tick differences in 128-bit
// arithmetic so that long intervals in nanoseconds do not overflow.
#include "foundation/text/textformat.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <cstdarg>
#include <cstdio>

int printToBuffer(char* buf, int size, const char* fmt, ...) {
    if (size < 1 || buf == nullptr)
        return 0;
    va_list args;
    va_start(args, fmt);
    const int n = std::vsnprintf(buf, static_cast<size_t>(size), fmt, args);
    va_end(args);
    // The buffer is terminated even when vsnprintf cut the text; the cut is then reported as -1
    // through n >= size.
    buf[size - 1] = 0;
    if (n < 0) {
        // On a formatting error the buffer is left empty.
        buf[0] = 0;
        return -1;
    }
    return n >= size ? -1 : n;
}

char* formatDuration(int milliseconds, char* buf, int size) {
    if (!buf || size < 1)
        return buf;
    // Example: 3723500 ms is 3723.5 s, giving 1 hour, floor(fmod(62.06, 60)) = 2 minutes and 3.5
    // seconds, printed " 1h  2m  3.5s".
    const float s = float(milliseconds) * 0.001f;
    const float hours = std::floor(s / 3600.0f);
    const float minutes = std::floor(std::fmod(s / 60.0f, 60.0f));
    const float seconds = std::fmod(s, 60.0f);
    printToBuffer(buf, size, "%2ih %2im %4.1fs", int(hours), int(minutes), double(seconds));
    return buf;
}

char* formatVersion(int version, char* buf, int size) {
    if (!buf || size < 1)
        return buf;
    // The three low bytes are printed in hex, the lower two padded to two digits: 0x010203 gives
    // "1.02.03".
    printToBuffer(buf, size, "%x.%02x.%02x", unsigned(version >> 16) & 0xFF,
                  unsigned(version >> 8) & 0xFF, unsigned(version) & 0xFF);
    return buf;
}

char* int64ToDecimal(int64_t value, char* buf, int size) {
    if (buf && size > 0)
        printToBuffer(buf, size, "%lld", static_cast<long long>(value));
    return buf;
}

char* uint64ToDecimal(uint64_t value, char* buf, int size) {
    if (buf && size > 0)
        printToBuffer(buf, size, "%llu", static_cast<unsigned long long>(value));
    return buf;
}

char* int64ToGroupedDecimal(int64_t value, char* buf, int size) {
    if (!buf || size < 1)
        return buf;
    char digits[24];
    // 0u - uint64_t(value) gives the magnitude even for INT64_MIN, whose negation does not fit in
    // int64.
    uint64ToDecimal(value < 0 ? 0u - uint64_t(value) : uint64_t(value), digits, sizeof digits);
    // 32 bytes hold a sign, 20 digits, 6 commas and the terminator.
    char grouped[32];
    int n = 0;
    if (value < 0)
        grouped[n++] = '-';
    const int len = int(std::strlen(digits));
    for (int i = 0; i < len; ++i) {
        // A comma goes before each digit that has a multiple of three digits after it: "1234567"
        // becomes "1,234,567".
        if (i > 0 && (len - i) % 3 == 0)
            grouped[n++] = ',';
        grouped[n++] = digits[i];
    }
    grouped[n] = 0;
    printToBuffer(buf, size, "%s", grouped);
    return buf;
}

namespace {

using Clock = std::chrono::steady_clock;

int64_t readCounter() {
    return static_cast<int64_t>(Clock::now().time_since_epoch().count());
}

}  // namespace

Timer::Timer() {
    // Ticks per second of the clock's period; 0 when the period is coarser
    // than a second or not a whole fraction of it.
    using Period = Clock::period;
    // A period of 1/1000000000 s gives a frequency of 1000000000.
    frequency = Period::num == 1 ? static_cast<int64_t>(Period::den) : 0;
    start = lastLap = readCounter();
}

int64_t Timer::convert(int64_t ticks, int unit) const {
    if (frequency <= 0)
        return 0;
    int64_t perSecond;
    switch (unit) {
    case MILLISECONDS: perSecond = 1000; break;
    case MICROSECONDS: perSecond = 1000000; break;
    case NANOSECONDS: perSecond = 1000000000; break;
    default: return 0;
    }
    // The product uses 128 bits because, at a nanosecond frequency, ticks * 1000000000 exceeds
    // int64 after about 9.2 seconds.
    return static_cast<int64_t>(static_cast<__int128>(ticks) * perSecond / frequency);
}

int64_t Timer::restart(int unit) {
    const int64_t now = readCounter();
    const int64_t result = convert(now - start, unit);
    // Both marks move, so the next lap also counts from here.
    start = lastLap = now;
    return result;
}

int64_t Timer::elapsed(int unit) {
    // Reads the time without moving either mark.
    return convert(readCounter() - start, unit);
}

int64_t Timer::lap(int unit) {
    const int64_t now = readCounter();
    const int64_t result = convert(now - lastLap, unit);
    lastLap = now;
    return result;
}

int Timer::getFinestUnit() const {
    if (frequency >= 1000000000)
        return NANOSECONDS;
    if (frequency >= 1000000)
        return MICROSECONDS;
    if (frequency >= 1000)
        return MILLISECONDS;
    // 0 when the clock is coarser than a millisecond or its frequency is unknown.
    return 0;
}

int64_t Timer::getResolutionNs() const {
    // Integer division: a frequency above 1000000000 gives 0, and one of 1000000 gives 1000.
    return frequency > 0 ? 1000000000 / frequency : 0;
}
