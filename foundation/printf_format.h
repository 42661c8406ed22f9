// ZK_PRINTF_FORMAT(fmtIndex, argIndex): lets the compiler check the arguments
// of a printf-style function against its format (1-based parameter indices;
// argIndex 0 for a va_list form).
#pragma once

#if defined(__GNUC__)
#define ZK_PRINTF_FORMAT(fmtIndex, argIndex) __attribute__((format(printf, fmtIndex, argIndex)))
#else
#define ZK_PRINTF_FORMAT(fmtIndex, argIndex)
#endif
