// printToBuffer and Timer. printToBuffer reports a cut text with -1 (C99's
// vsnprintf would report the length it needed); the timer reads
// std::chrono::steady_clock and converts tick differences in 128-bit
// arithmetic so that long intervals in nanoseconds do not overflow.
#include "foundation/textformat.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>

int printToBuffer(char* buf, int size, const char* fmt, ...) {
    if (size < 1 || buf == nullptr)
        return 0;
    va_list args;
    va_start(args, fmt);
    const int n = std::vsnprintf(buf, static_cast<size_t>(size), fmt, args);
    va_end(args);
    buf[size - 1] = 0;
    if (n < 0) {
        buf[0] = 0;
        return -1;
    }
    return n >= size ? -1 : n;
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
    return static_cast<int64_t>(static_cast<__int128>(ticks) * perSecond / frequency);
}

int64_t Timer::restart(int unit) {
    const int64_t now = readCounter();
    const int64_t result = convert(now - start, unit);
    start = lastLap = now;
    return result;
}

int64_t Timer::elapsed(int unit) {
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
    return 0;
}

int64_t Timer::getResolutionNs() const {
    return frequency > 0 ? 1000000000 / frequency : 0;
}
