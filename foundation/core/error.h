// Error values and the library's exception type.
//
// ErrorChain is a counted handle to a list of ErrorRecords, newest first; an
// empty handle means success. A caller that fails because a callee failed
// puts its own record in front of the callee's chain, so the text reads from
// the outermost operation down to the root cause:
//   "No error" for an empty chain, otherwise the records newest first joined
//   by " | ", each as "[source] message" (a record without a source prints its
//   message alone).
// Records are immutable once linked and their counts are atomic, so chains
// that share records may be released on different threads.
//
// ZkUtils::ExceptionMsg carries a printf-style message of at most 1023
// characters; it is thrown by value where memory cannot be had.
#pragma once

#include "foundation/core/charstring.h"
#include "foundation/printf_format.h"

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <exception>
#include <string>

struct ErrorRecord {
    static constexpr int kTextSize = 512;

    const char* source = nullptr; // operation that reported the error (a literal), or null
    char text[kTextSize] = {};    // formatted message, at most 511 characters
    int code = 0;                 // system error number or negative library code
    ErrorRecord* next = nullptr;  // the older record (the cause)
    std::atomic<int> refcount{1}; // handles and records sharing this record

    ErrorRecord() = default;
    ErrorRecord(const ErrorRecord&) = delete;
    ErrorRecord& operator=(const ErrorRecord&) = delete;

    // Drops one reference of rec; a record whose count reaches zero releases
    // its next record the same way and is deleted.
    static void release(ErrorRecord* rec) noexcept;
};

class ErrorChain {
public:
    ErrorChain() = default;
    ErrorChain(const ErrorChain& other) noexcept;
    ErrorChain(ErrorChain&& other) noexcept : rec_(other.rec_) { other.rec_ = nullptr; }
    ErrorChain& operator=(const ErrorChain& other) noexcept;
    ErrorChain& operator=(ErrorChain&& other) noexcept;
    ~ErrorChain() { release(); }

    void release() noexcept;
    bool isError() const { return rec_ != nullptr; }
    explicit operator bool() const { return rec_ != nullptr; }
    const ErrorRecord* newest() const { return rec_; }

private:
    friend struct ErrorChainAccess;
    ErrorRecord* rec_ = nullptr;
};

// A new one-record chain in out (what out held is released). A null fmt
// leaves the message empty; the message is cut to 511 characters.
ErrorChain& makeError(ErrorChain& out, const char* source, int code, const char* fmt, ...)
    ZK_PRINTF_FORMAT(4, 5);
// Moves inner into out (inner becomes empty) and puts a new record in front.
ErrorChain& addError(ErrorChain& out, ErrorChain& inner, const char* source, int code,
                     const char* fmt, ...) ZK_PRINTF_FORMAT(5, 6);
// Puts a new record in front of chain.
ErrorChain& addError(ErrorChain& chain, const char* source, int code, const char* fmt, ...)
    ZK_PRINTF_FORMAT(4, 5);
ErrorChain& addErrorV(ErrorChain& chain, const char* source, int code, const char* fmt,
                      va_list args) ZK_PRINTF_FORMAT(4, 0);
// A new one-record chain in out for the system error number `code`: no
// source, the system's description of the error as the message ("No space
// left on device"; systemErrorText), `code` as the code. Callers put their
// own record in front.
ErrorChain& makeSystemError(ErrorChain& out, int code);

// The system's description of error number `code`, in buf or in static
// storage; for ENOMEM "out of memory", as every message of memory running
// out says.
const char* systemErrorText(int code, char* buf, size_t size);

// Code of the index-th record from the newest; 0 past the end.
int errorCode(const ErrorChain& chain, int index);
// The chain's text in buf, cut to size - 1 characters and terminated.
void errorChainToText(const ErrorChain& chain, char* buf, int size);
CharString errorChainToString(const ErrorChain& chain);

namespace ZkUtils {

class ExceptionMsg {
public:
    static constexpr int kMessageSize = 1024;

    explicit ExceptionMsg(const char* fmt, ...) ZK_PRINTF_FORMAT(2, 3);
    ExceptionMsg(const ExceptionMsg& other) = default;
    ExceptionMsg& operator=(const ExceptionMsg& other) = default;
    virtual ~ExceptionMsg() = default;

    virtual const char* getMessage() const { return message; }

    char message[kMessageSize];
};

// The text of an exception, for messages: "out of memory" for std::bad_alloc
// and for the ExceptionMsg that the pools and strings throw when an
// allocation fails ("... Could not allocate memory"), the message of any
// other ExceptionMsg or std::exception, else "unknown exception".
std::string exceptionText(std::exception_ptr e);

// True when the exception says that memory ran out (std::bad_alloc, or the
// pools' and strings' ExceptionMsg above): such a failure is the run's, not
// a reason to leave something out. Allocates nothing.
bool isOutOfMemory(std::exception_ptr e);

// True when the text of a reason (an ErrorChain's, or a message built on it)
// says that memory ran out: its cause, which comes last, is "out of memory",
// as every message of memory running out reads (systemErrorText,
// exceptionText). Allocates nothing.
bool saysOutOfMemory(const char* reason);

} // namespace ZkUtils
