// Progress and log callback: the one channel through which long library
// operations talk to their host (progress totals and positions, step names,
// cancel polls, event pumping while waiting for workers, levelled messages).
//
// Library code takes a ProgressCallback* that may be null and then reports
// nothing. The callback is only ever called from the thread that started the
// operation. The slot order of the virtual operations is fixed; the reserved
// slots exist only to keep it and are answered with 0 or nothing.
//
// Text: info/warning/error/debug format into a 512-byte buffer and hand the
// finished text to logMessage(0, level, "%s", text); a message that needs 512
// characters or more is dropped whole (not cut). print passes its text on
// unbounded; printErrors logs the chain's text (at most 511 characters).
#pragma once

#include "foundation/printf_format.h"

class ErrorChain;

namespace ZkUtils {

class ProgressCallback {
public:
    // Levels of logMessage; lower is more important.
    enum Level {
        LEVEL_ERROR_CHAIN = 0,
        LEVEL_ERROR = 9998,
        LEVEL_WARNING = 19998,
        LEVEL_INFO = 20000,
        LEVEL_STEPS = 30000,
        LEVEL_DEBUG = 39998
    };
    // Size of the formatting buffer of the printf-style operations.
    enum { MESSAGE_BUFFER_SIZE = 512 };

    virtual int reserved0() = 0;                       // slot 0
    virtual int reserved1() = 0;                       // slot 1
    virtual void setTotal(int total) = 0;              // slot 2
    virtual int getTotal() = 0;                        // slot 3
    virtual void setProgress(int value) = 0;           // slot 4
    virtual int getProgress() = 0;                     // slot 5
    virtual void reserved6() = 0;                      // slot 6
    virtual void setStepName(const char* text) = 0;    // slot 7
    virtual int checkAbort() = 0;                      // slot 8: non-zero = stop
    virtual int isAborted() = 0;                       // slot 9: non-zero = stop
    virtual void setTaskInfo(void* info) = 0;          // slot 10
    virtual int needsEventPump() = 0;                  // slot 11
    virtual void pumpEvents() = 0;                     // slot 12
    virtual int reserved13() = 0;                      // slot 13
    virtual void reserved14() = 0;                     // slot 14
    virtual void print(const char* text);              // slot 15
    // slot 16: the single sink of all text; flags is always 0.
    virtual void logMessage(int flags, int level, const char* fmt, ...)
        ZK_PRINTF_FORMAT(4, 5) = 0;
    virtual void reserved17() = 0;                     // slot 17
    virtual void reserved18() = 0;                     // slot 18
    virtual void indent() = 0;                         // slot 19
    virtual void unindent() = 0;                       // slot 20
    virtual void reserved21() = 0;                     // slot 21
    virtual void reserved22() = 0;                     // slot 22
    virtual void startProgress() = 0;                  // slot 23
    virtual void endProgress() = 0;                    // slot 24
    virtual void reserved25() = 0;                     // slot 25
    virtual void reserved26() = 0;                     // slot 26
    virtual void debug(const char* fmt, ...) ZK_PRINTF_FORMAT(2, 3);    // slot 27
    virtual void warning(const char* fmt, ...) ZK_PRINTF_FORMAT(2, 3);  // slot 28
    virtual void printErrors(const ErrorChain& chain);                                 // slot 29
    virtual void error(const char* fmt, ...) ZK_PRINTF_FORMAT(2, 3);    // slot 30
    virtual void info(const char* fmt, ...) ZK_PRINTF_FORMAT(2, 3);     // slot 31
    virtual void done();                                                               // slot 32

protected:
    ProgressCallback() = default;
    ProgressCallback(const ProgressCallback&) = default;
    ProgressCallback& operator=(const ProgressCallback&) = default;
    // Not virtual: a callback is never deleted through this interface.
    ~ProgressCallback() = default;
};

}  // namespace ZkUtils
