// Local time and date of a time value (seconds since 1970-01-01 00:00 UTC) as
// text in a caller's buffer, through printToBuffer: at most size - 1
// characters, always terminated; the result is printToBuffer's (-1 when cut),
// or 0 with an empty text when the time cannot be converted.
// They read the time zone from the environment (TZ): see setEnvVar.
#pragma once

#include <cstdint>

// "%02i:%02i:%02i": hours, minutes, seconds.
int timeText(char* buf, int size, int64_t time);
// "%i/%s/%i": year, month name ("Jan" .. "Dec"), day of the month.
int dateText(char* buf, int size, int64_t time);
