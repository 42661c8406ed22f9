// Platform core on POSIX: debug sink, aligned blocks, thread start.
#include "foundation/os/platform.h"

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

namespace {

struct DebugSinkState {
    std::recursive_mutex mutex;   // recursive: a sink may print again
    DebugPrintSink sink = nullptr;
    void* context = nullptr;
};

// Static storage with nothing to destroy: usable from any static
// constructor or destructor, and nothing left behind when a library that
// holds it is unloaded.
static_assert(std::is_trivially_destructible<DebugSinkState>::value,
              "the debug sink state must stay usable until the process ends");

DebugSinkState& debugSinkState()
{
    static DebugSinkState state;
    return state;
}

} // namespace

void debugPrint(const char* fmt, ...)
{
    if (!fmt)
        return;
    char buffer[kDebugPrintBufferSize];
    va_list args;
    va_start(args, fmt);
    int n = std::vsnprintf(buffer, sizeof(buffer), fmt, args);
    va_end(args);
    if (n < 0)
        buffer[0] = '\0';
    buffer[sizeof(buffer) - 1] = '\0';

    DebugSinkState& state = debugSinkState();
    std::lock_guard<std::recursive_mutex> guard(state.mutex);
    if (state.sink)
        state.sink(buffer, state.context);
}

void setDebugPrintSink(DebugPrintSink sink, void* context,
                       DebugPrintSink* previousSink, void** previousContext)
{
    DebugSinkState& state = debugSinkState();
    std::lock_guard<std::recursive_mutex> guard(state.mutex);
    if (previousSink)
        *previousSink = state.sink;
    if (previousContext)
        *previousContext = state.context;
    state.sink = sink;
    state.context = context;
}

void debugPrintToStderr(const char* text, void*)
{
    std::fputs(text, stderr);
}

DebugPrintCapture::DebugPrintCapture()
{
    setDebugPrintSink(&DebugPrintCapture::receive, this, &previousSink_, &previousContext_);
}

DebugPrintCapture::~DebugPrintCapture()
{
    setDebugPrintSink(previousSink_, previousContext_);
}

void DebugPrintCapture::receive(const char* text, void* context)
{
    auto* self = static_cast<DebugPrintCapture*>(context);
    std::lock_guard<std::mutex> guard(self->mutex_);
    self->text_ += text;
}

std::string DebugPrintCapture::text() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return text_;
}

void DebugPrintCapture::clear()
{
    std::lock_guard<std::mutex> guard(mutex_);
    text_.clear();
}

// ---- aligned memory ----

void* alignedAlloc(size_t size)
{
    if (size > SIZE_MAX - 256)
        return nullptr;
    void* raw = std::malloc(size + 256);
    if (!raw)
        return nullptr;
    uintptr_t m = reinterpret_cast<uintptr_t>(raw);
    uintptr_t r = m % 128;
    // At least 8 bytes must stay before the block for the stored address.
    uintptr_t block = r <= 120 ? m - r + 128 : m - r + 256;
    std::memcpy(reinterpret_cast<void*>(block - sizeof(void*)), &raw, sizeof(void*));
    return reinterpret_cast<void*>(block);
}

void alignedFree(void* block)
{
    if (!block)
        return;
    void* raw;
    std::memcpy(&raw, static_cast<char*>(block) - sizeof(void*), sizeof(void*));
    std::free(raw);
}

// ---- threads ----

// The handle, which also carries what the new thread starts with: shared by
// the thread and its handle, freed by whichever lets it go last. The thread
// lets go as soon as it has read its start, so that a thread whose handle
// is kept frees nothing (a thread that calls into the heap, even to free, is
// given an arena of its own by the C library: tens of MB of address space).
struct ThreadRecord {
    pthread_t thread;
    bool waited = false;
    ThreadEntry entry = nullptr;
    void* arg = nullptr;
    std::atomic<int> holders{2};  // the thread and the handle

    void release()
    {
        if (holders.fetch_sub(1, std::memory_order_acq_rel) == 1)
            delete this;
    }
};

namespace {

void* threadMain(void* p)
{
    ThreadRecord* record = static_cast<ThreadRecord*>(p);
    const ThreadEntry entry = record->entry;
    void* const arg = record->arg;
    record->release();
    unsigned result = entry(arg);
    return reinterpret_cast<void*>(static_cast<uintptr_t>(result));
}

std::atomic<unsigned> nextThreadId{1};

} // namespace

ThreadHandle startThread(void*, unsigned stackSize, ThreadEntry entry, void* arg,
                         unsigned flags, unsigned* threadId)
{
    if (!entry || flags != 0) {
        errno = EINVAL;
        return nullptr;
    }
    pthread_attr_t attr;
    if (int rc = pthread_attr_init(&attr)) {
        errno = rc;
        return nullptr;
    }
    if (stackSize != 0) {
        size_t size = stackSize < PTHREAD_STACK_MIN ? size_t(PTHREAD_STACK_MIN) : size_t(stackSize);
        if (int rc = pthread_attr_setstacksize(&attr, size)) {
            pthread_attr_destroy(&attr);
            errno = rc;
            return nullptr;
        }
    }
    auto* record = new (std::nothrow) ThreadRecord;
    if (!record) {
        pthread_attr_destroy(&attr);
        errno = ENOMEM;
        return nullptr;
    }
    record->entry = entry;
    record->arg = arg;
    int rc = pthread_create(&record->thread, &attr, &threadMain, record);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete record;
        errno = rc;
        return nullptr;
    }
    unsigned id = nextThreadId.fetch_add(1);
    if (id == 0)
        id = nextThreadId.fetch_add(1);
    if (threadId)
        *threadId = id;
    return record;
}

bool waitThread(ThreadHandle thread, unsigned* exitCode)
{
    if (!thread || thread->waited)
        return false;
    void* result = nullptr;
    if (pthread_join(thread->thread, &result) != 0)
        return false;
    thread->waited = true;
    if (exitCode)
        *exitCode = static_cast<unsigned>(reinterpret_cast<uintptr_t>(result));
    return true;
}

bool isCurrentThread(ThreadHandle thread)
{
    return thread && pthread_equal(thread->thread, pthread_self());
}

void closeThread(ThreadHandle thread)
{
    if (!thread)
        return;
    if (!thread->waited)
        pthread_detach(thread->thread);
    thread->release();
}
