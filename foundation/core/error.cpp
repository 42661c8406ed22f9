// Error records, chains and their text; the exception type's formatting.
#include "foundation/core/error.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

void ErrorRecord::release(ErrorRecord* rec) noexcept {
    // Iterative, so that a long chain does not recurse once per record.
    while (rec && rec->refcount.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        ErrorRecord* next = rec->next;
        delete rec;
        rec = next;
    }
}

ErrorChain::ErrorChain(const ErrorChain& other) noexcept : rec_(other.rec_) {
    if (rec_) rec_->refcount.fetch_add(1, std::memory_order_relaxed);
}

ErrorChain& ErrorChain::operator=(const ErrorChain& other) noexcept {
    if (rec_ == other.rec_) return *this;
    if (other.rec_) other.rec_->refcount.fetch_add(1, std::memory_order_relaxed);
    release();
    rec_ = other.rec_;
    return *this;
}

ErrorChain& ErrorChain::operator=(ErrorChain&& other) noexcept {
    if (this != &other) {
        release();
        rec_ = other.rec_;
        other.rec_ = nullptr;
    }
    return *this;
}

void ErrorChain::release() noexcept {
    ErrorRecord* rec = rec_;
    rec_ = nullptr;
    ErrorRecord::release(rec);
}

// The record operations reach the handle's pointer through this.
struct ErrorChainAccess {
    // Replaces what chain holds by rec (whose reference it takes over).
    static void replace(ErrorChain& chain, ErrorRecord* rec) noexcept {
        chain.release();
        chain.rec_ = rec;
    }
    // Puts rec in front of chain's records: chain's reference moves into rec->next.
    static void push(ErrorChain& chain, ErrorRecord* rec) noexcept {
        rec->next = chain.rec_;
        chain.rec_ = rec;
    }
};

namespace {

// A new record (refcount 1, no next record yet). Only the allocation can fail,
// so it is made before the arguments are formatted into it.
ErrorRecord* newRecord(const char* source, int code) {
    ErrorRecord* rec = new ErrorRecord;
    rec->source = source;
    rec->code = code;
    return rec;
}

void formatText(ErrorRecord* rec, const char* fmt, va_list args) {
    if (fmt) vsnprintf(rec->text, sizeof rec->text, fmt, args);
}

} // namespace

ErrorChain& makeError(ErrorChain& out, const char* source, int code, const char* fmt, ...) {
    ErrorRecord* rec = newRecord(source, code);
    va_list args;
    va_start(args, fmt);
    formatText(rec, fmt, args);
    va_end(args);
    ErrorChainAccess::replace(out, rec);
    return out;
}

ErrorChain& makeSystemError(ErrorChain& out, int code) {
    char buf[ErrorRecord::kTextSize];
    return makeError(out, nullptr, code, "%s", systemErrorText(code, buf, sizeof buf));
}

const char* systemErrorText(int code, char* buf, size_t size) {
    if (code == ENOMEM) return "out of memory";
    // The GNU form returns the text, in buf or in static storage.
    const char* text = strerror_r(code, buf, size);
    return text ? text : "Unknown error";
}

ErrorChain& addErrorV(ErrorChain& chain, const char* source, int code, const char* fmt,
                      va_list args) {
    ErrorRecord* rec = newRecord(source, code);
    formatText(rec, fmt, args);
    ErrorChainAccess::push(chain, rec);
    return chain;
}

ErrorChain& addError(ErrorChain& chain, const char* source, int code, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    addErrorV(chain, source, code, fmt, args);
    va_end(args);
    return chain;
}

ErrorChain& addError(ErrorChain& out, ErrorChain& inner, const char* source, int code,
                     const char* fmt, ...) {
    ErrorRecord* rec = newRecord(source, code);
    va_list args;
    va_start(args, fmt);
    formatText(rec, fmt, args);
    va_end(args);
    ErrorChainAccess::push(inner, rec);
    out = std::move(inner); // inner is left empty (unless it is out itself)
    return out;
}

int errorCode(const ErrorChain& chain, int index) {
    const ErrorRecord* rec = chain.newest();
    for (int i = 0; rec && i < index; ++i) rec = rec->next;
    return rec && index >= 0 ? rec->code : 0;
}

namespace {

// Feeds the pieces of a chain's text, in order, to sink(const char*).
template <class Sink>
void forEachPiece(const ErrorChain& chain, Sink sink) {
    const ErrorRecord* rec = chain.newest();
    if (!rec) {
        sink("No error");
        return;
    }
    for (bool first = true; rec; rec = rec->next, first = false) {
        if (!first) sink(" | ");
        if (rec->source) {
            sink("[");
            sink(rec->source);
            sink("] ");
        }
        sink(rec->text);
    }
}

} // namespace

void errorChainToText(const ErrorChain& chain, char* buf, int size) {
    if (!buf || size < 1) return;
    buf[0] = '\0';
    int used = 0;
    forEachPiece(chain, [&](const char* piece) {
        if (used < size - 1) used += copyBounded(buf + used, piece, size - used) - 1;
    });
}

CharString errorChainToString(const ErrorChain& chain) {
    CharString text("");
    forEachPiece(chain, [&](const char* piece) { text.append(piece); });
    return text;
}

namespace ZkUtils {

ExceptionMsg::ExceptionMsg(const char* fmt, ...) {
    message[0] = '\0';
    if (!fmt) return;
    va_list args;
    va_start(args, fmt);
    vsnprintf(message, sizeof message, fmt, args);
    va_end(args);
}

bool isOutOfMemory(std::exception_ptr e)
{
    try {
        std::rethrow_exception(e);
    } catch (const std::bad_alloc&) {
        return true;
    } catch (const ExceptionMsg& m) {
        return std::strstr(m.getMessage(), "allocate memory") != nullptr;
    } catch (...) {
        return false;
    }
}

bool saysOutOfMemory(const char* reason)
{
    static const char kOutOfMemory[] = "out of memory";
    const size_t n = reason ? std::strlen(reason) : 0, k = sizeof kOutOfMemory - 1;
    return n >= k && std::strcmp(reason + n - k, kOutOfMemory) == 0;
}

std::string exceptionText(std::exception_ptr e)
{
    try {
        std::rethrow_exception(e);
    } catch (const std::bad_alloc&) {
        return "out of memory";
    } catch (const ExceptionMsg& m) {
        if (std::strstr(m.getMessage(), "allocate memory")) return "out of memory";
        return m.getMessage();
    } catch (const std::exception& x) {
        return x.what();
    } catch (...) {
        return "unknown exception";
    }
}

} // namespace ZkUtils
