// Local time and date texts over localtime_r.
#include "foundation/text/timetext.h"

#include "foundation/text/textformat.h"

#include <ctime>

namespace {

bool localTime(int64_t time, struct tm& out) {
    const time_t t = time_t(time);
    // The round trip through time_t refuses values it cannot hold, such as times past 2038 with a
    // 32-bit time_t.
    if (int64_t(t) != time)
        return false;
    return ::localtime_r(&t, &out) != nullptr;
}

}  // namespace

int timeText(char* buf, int size, int64_t time) {
    if (!buf || size < 1)
        return 0;
    struct tm tm;
    if (!localTime(time, tm)) {
        // On failure the text is emptied, so the caller never reads stale bytes.
        buf[0] = 0;
        return 0;
    }
    return printToBuffer(buf, size, "%02i:%02i:%02i", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

int dateText(char* buf, int size, int64_t time) {
    static const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    if (!buf || size < 1)
        return 0;
    struct tm tm;
    // tm_mon is checked before it indexes kMonths.
    if (!localTime(time, tm) || tm.tm_mon < 0 || tm.tm_mon > 11) {
        buf[0] = 0;
        return 0;
    }
    // tm_year counts years since 1900.
    return printToBuffer(buf, size, "%i/%s/%i", tm.tm_year + 1900, kMonths[tm.tm_mon],
                         tm.tm_mday);
}
