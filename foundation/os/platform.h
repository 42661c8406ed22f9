// Small platform core: diagnostic output, 128-byte aligned blocks and thread start.
//
// debugPrint        printf-style text into a 4096-byte buffer (at most 4095
//                   characters, the rest cut silently), handed to the process-wide
//                   debug sink. The sink discards by default; setDebugPrintSink
//                   installs another (DebugPrintCapture collects the text, e.g. in
//                   tests; debugPrintToStderr echoes it). Sinks are called one at a
//                   time, under a process-wide lock.
// alignedAlloc      block of `size` bytes on a 128-byte boundary, or null; the
//                   address of the underlying allocation sits in the 8 bytes just
//                   before the block. alignedFree releases it (null is ignored).
// startThread       starts `entry(arg)` on a new thread with the given stack size
//                   (0 = the platform default); waitThread / closeThread finish
//                   with the handle.
#pragma once

#include "foundation/printf_format.h"

#include <cstddef>
#include <mutex>
#include <string>

// ---- diagnostics ----

constexpr int kDebugPrintBufferSize = 4096;

void debugPrint(const char* fmt, ...) ZK_PRINTF_FORMAT(1, 2);

// Receives every formatted debugPrint text (terminated, at most 4095 characters).
typedef void (*DebugPrintSink)(const char* text, void* context);

// Installs a sink (null: discard) and returns the previous one through the
// optional out-parameters.
void setDebugPrintSink(DebugPrintSink sink, void* context,
                       DebugPrintSink* previousSink = nullptr, void** previousContext = nullptr);

// A sink that writes the text to standard error.
void debugPrintToStderr(const char* text, void* context);

// Collects all debugPrint text for its lifetime, then puts the previous sink back.
// Captures nest; only the innermost one receives text.
class DebugPrintCapture {
public:
    DebugPrintCapture();
    ~DebugPrintCapture();
    DebugPrintCapture(const DebugPrintCapture&) = delete;
    DebugPrintCapture& operator=(const DebugPrintCapture&) = delete;

    std::string text() const;
    void clear();

private:
    static void receive(const char* text, void* context);

    mutable std::mutex mutex_;
    std::string text_;
    DebugPrintSink previousSink_ = nullptr;
    void* previousContext_ = nullptr;
};

// ---- aligned memory ----

void* alignedAlloc(size_t size);
void alignedFree(void* block);

// ---- threads ----

typedef unsigned (*ThreadEntry)(void* arg);
struct ThreadRecord;
typedef ThreadRecord* ThreadHandle;

// Starts entry(arg) on a new thread. security is not used; stackSize 0 takes the
// platform default, other sizes are raised to the platform minimum when smaller;
// flags must be 0 (suspended starts are not available). When threadId is given it
// receives a process-unique id (not 0). Returns null when the thread cannot start,
// with errno set to the system's reason (EAGAIN: no memory or no thread left).
ThreadHandle startThread(void* security, unsigned stackSize, ThreadEntry entry, void* arg,
                         unsigned flags, unsigned* threadId);

// Waits until the thread has ended and gives its result; false when the handle is
// null or was already waited for.
bool waitThread(ThreadHandle thread, unsigned* exitCode = nullptr);

// Releases the handle; a thread that was not waited for runs on by itself.
void closeThread(ThreadHandle thread);

// True when the handle is the calling thread's.
bool isCurrentThread(ThreadHandle thread);
