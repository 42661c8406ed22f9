// Progress calls held back and played later in their order (see
// deferred_progress.h).
#include "meshfile/cutting/deferred_progress.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

namespace ZkUtils {

// While held, the call goes to the back of the queue, behind any marks already placed, so playback
// keeps the order the calls were made.
void DeferredProgress::record(const Call& c)
{
    if (held_)
        calls_.push_back(c);
    else
        play(c);
}

void DeferredProgress::play(const Call& c)
{
    // MARK plays nothing here; only playToMark consumes marks, and it stops at them.
    switch (c.kind) {
    case Call::TOTAL: host_->setTotal(c.a); break;
    case Call::PROGRESS: host_->setProgress(c.a); break;
    case Call::STEP: host_->setStepName(c.text); break;
    case Call::START: host_->startProgress(); break;
    case Call::END: host_->endProgress(); break;
    case Call::PROCESSING: host_->info("Processing voxel %i of %i", c.a, c.b); break;
    case Call::MARK: break;
    }
}

void DeferredProgress::processingVoxel(int index, int count) { record(Call{Call::PROCESSING, index, count, nullptr}); }
void DeferredProgress::setTotal(int total) { record(Call{Call::TOTAL, total, 0, nullptr}); }
void DeferredProgress::setProgress(int value) { record(Call{Call::PROGRESS, value, 0, nullptr}); }
// Only the pointer is stored, so held text must outlive its playback.
void DeferredProgress::setStepName(const char* text) { record(Call{Call::STEP, 0, 0, text}); }
void DeferredProgress::startProgress() { record(Call{Call::START, 0, 0, nullptr}); }
void DeferredProgress::endProgress() { record(Call{Call::END, 0, 0, nullptr}); }

// A mark is queued even when not held.
void DeferredProgress::mark() { calls_.push_back(Call{Call::MARK, 0, 0, nullptr}); }

bool DeferredProgress::playToMark()
{
    // Calls leave from the front, oldest first. True once a mark is removed, false when the queue
    // runs dry.
    while (!calls_.empty()) {
        const Call c = calls_.front();
        calls_.pop_front();
        if (c.kind == Call::MARK) return true;
        play(c);
    }
    return false;
}

void DeferredProgress::logMessage(int flags, int level, const char* fmt, ...)
{
    // Most text fits the callback's message buffer; longer text is formatted
    // again into room of its size.
    char text[MESSAGE_BUFFER_SIZE];
    va_list args;
    va_start(args, fmt);
    va_list again;
    // The first vsnprintf uses up args, so a copy is needed for the second pass.
    va_copy(again, args);
    const int n = std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    // n excludes the terminator, so n equal to the buffer size already means truncation. A
    // negative n is a formatting error and logs nothing.
    if (n >= 0 && n < int(sizeof text)) {
        // Passing the text through "%s" keeps any '%' in it from being read as a format.
        host_->logMessage(flags, level, "%s", text);
    } else if (n >= 0) {
        std::vector<char> longer(size_t(n) + 1);
        std::vsnprintf(longer.data(), longer.size(), fmt, again);
        host_->logMessage(flags, level, "%s", longer.data());
    }
    va_end(again);
}

}  // namespace ZkUtils
