// Base bodies of the progress callback's convenience operations: every one of
// them ends in exactly one logMessage(0, level, "%s", text) call, or in none
// when a printf-style message does not fit its 512-byte buffer.
#include "foundation/threads/progress.h"

#include "foundation/core/error.h"

#include <cstdarg>
#include <cstdio>

namespace ZkUtils {

namespace {

// Formats into a zero-filled 512-byte buffer; a message that fails to format
// or needs 512 characters or more is dropped, not cut.
void logFormatted(ProgressCallback& cb, int level, const char* fmt, va_list args)
    ZK_PRINTF_FORMAT(3, 0);

void logFormatted(ProgressCallback& cb, int level, const char* fmt, va_list args) {
    char buffer[ProgressCallback::MESSAGE_BUFFER_SIZE] = {};
    const int n = std::vsnprintf(buffer, sizeof buffer, fmt, args);
    if (n < 0 || n >= static_cast<int>(sizeof buffer))
        return;
    cb.logMessage(0, level, "%s", buffer);
}

}  // namespace

void ProgressCallback::print(const char* text) {
    logMessage(0, LEVEL_INFO, "%s", text);
}

void ProgressCallback::debug(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    logFormatted(*this, LEVEL_DEBUG, fmt, args);
    va_end(args);
}

void ProgressCallback::warning(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    logFormatted(*this, LEVEL_WARNING, fmt, args);
    va_end(args);
}

void ProgressCallback::error(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    logFormatted(*this, LEVEL_ERROR, fmt, args);
    va_end(args);
}

void ProgressCallback::info(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    logFormatted(*this, LEVEL_INFO, fmt, args);
    va_end(args);
}

void ProgressCallback::printErrors(const ErrorChain& chain) {
    char text[MESSAGE_BUFFER_SIZE];
    errorChainToText(chain, text, sizeof text);
    logMessage(0, LEVEL_ERROR_CHAIN, "%s", text);
}

void ProgressCallback::done() {}

}  // namespace ZkUtils
