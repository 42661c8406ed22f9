// A progress callback that holds back the calls of work done ahead of its
// turn, to play them to the host later in the order they were made.
//
// The voxelizer reads and cuts the next voxels while the blocks of earlier
// ones are still being compressed; what the host sees must come out as if
// each voxel were written before the next one is read. While held, the
// position calls (setTotal, setProgress, setStepName, startProgress,
// endProgress) and the voxel messages (processingVoxel) are recorded, with
// marks placed by the caller between them; playToMark plays the calls up to
// the next mark, and the caller then does the work the mark stands for
// (with the hold lifted, so that its own calls go straight to the host).
// Not held, every call goes straight to the host.
//
// Calls that answer something (checkAbort, isAborted, getTotal,
// getProgress, needsEventPump) and text (logMessage, print, the levelled
// messages) are never held: they go to the host when made. Step names are
// kept as pointers: the text must live until it is played. One thread uses
// the object, as any progress callback.
#pragma once

#include <cstddef>
#include <deque>

#include "foundation/threads/progress.h"

namespace ZkUtils {

class DeferredProgress final : public ProgressCallback {
public:
    // host: the callback played to (not null).
    explicit DeferredProgress(ProgressCallback* host) : host_(host) {}
    DeferredProgress(const DeferredProgress&) = delete;
    DeferredProgress& operator=(const DeferredProgress&) = delete;

    // True: the position calls from now on are recorded.
    void hold(bool held) { held_ = held; }
    bool held() const { return held_; }
    // The host's info("Processing voxel %i of %i", index, count), held or not.
    void processingVoxel(int index, int count);
    // A mark after the calls recorded so far.
    void mark();
    // Plays the calls recorded before the oldest mark and removes the mark;
    // false when there was no mark (every recorded call has been played).
    bool playToMark();
    // Forgets every recorded call and mark.
    void discard() { calls_.clear(); }
    // Calls and marks waiting.
    size_t waiting() const { return calls_.size(); }

    int reserved0() override { return host_->reserved0(); }
    int reserved1() override { return host_->reserved1(); }
    void setTotal(int total) override;
    int getTotal() override { return host_->getTotal(); }
    void setProgress(int value) override;
    int getProgress() override { return host_->getProgress(); }
    void reserved6() override { host_->reserved6(); }
    void setStepName(const char* text) override;
    int checkAbort() override { return host_->checkAbort(); }
    int isAborted() override { return host_->isAborted(); }
    void setTaskInfo(void* info) override { host_->setTaskInfo(info); }
    int needsEventPump() override { return host_->needsEventPump(); }
    void pumpEvents() override { host_->pumpEvents(); }
    int reserved13() override { return host_->reserved13(); }
    void reserved14() override { host_->reserved14(); }
    void print(const char* text) override { host_->print(text); }
    void logMessage(int flags, int level, const char* fmt, ...) override ZK_PRINTF_FORMAT(4, 5);
    void reserved17() override { host_->reserved17(); }
    void reserved18() override { host_->reserved18(); }
    void indent() override { host_->indent(); }
    void unindent() override { host_->unindent(); }
    void reserved21() override { host_->reserved21(); }
    void reserved22() override { host_->reserved22(); }
    void startProgress() override;
    void endProgress() override;
    void reserved25() override { host_->reserved25(); }
    void reserved26() override { host_->reserved26(); }
    void printErrors(const ErrorChain& chain) override { host_->printErrors(chain); }
    void done() override { host_->done(); }

private:
    struct Call {
        enum Kind { TOTAL, PROGRESS, STEP, START, END, PROCESSING, MARK } kind;
        int a;
        int b;
        const char* text;
    };
    void play(const Call& c);
    void record(const Call& c);

    ProgressCallback* host_;
    bool held_ = false;
    std::deque<Call> calls_;
};

}  // namespace ZkUtils
