// MudboxProgress: the library's progress callback on the host's progress
// display. Totals, positions and cancel polls become host progress calls;
// step names, every log message, indentation and event pumping are dropped,
// so the user sees moving bars and can cancel but never sees library text.
#pragma once

#include "foundation/threads/progress.h"

namespace mudbox {
class Interface;
}

class MudboxProgress final : public ZkUtils::ProgressCallback {
public:
    // Bound to the host kernel's interface, taken once here.
    MudboxProgress();
    // Bound to `host` (borrowed).
    explicit MudboxProgress(mudbox::Interface* host);
    ~MudboxProgress() = default;
    MudboxProgress(const MudboxProgress&) = delete;
    MudboxProgress& operator=(const MudboxProgress&) = delete;

    int reserved0() override { return 0; }
    int reserved1() override { return 0; }
    // Stored for the next startProgress; no host call.
    void setTotal(int total) override { total_ = total; }
    int getTotal() override { return total_; }
    // Host ProgressSet with the position as unsigned; its answer is unused.
    void setProgress(int value) override;
    int getProgress() override { return current_; }
    void reserved6() override {}
    void setStepName(const char*) override {}
    // 1 while the host reports a cancel request, else 0.
    int checkAbort() override;
    int isAborted() override { return checkAbort(); }
    void setTaskInfo(void*) override {}
    // Waits for worker threads never pump host events.
    int needsEventPump() override { return 0; }
    void pumpEvents() override {}
    int reserved13() override { return 0; }
    void reserved14() override {}
    void logMessage(int, int, const char*, ...) override __attribute__((format(printf, 4, 5))) {}
    void reserved17() override {}
    void reserved18() override {}
    void indent() override {}
    void unindent() override {}
    void reserved21() override {}
    void reserved22() override {}
    // Host ProgressStart with an empty text, the stored total, 1.0 and 0.
    void startProgress() override;
    // Host ProgressEnd.
    void endProgress() override;
    void reserved25() override {}
    void reserved26() override {}

private:
    int total_ = 0;
    int current_ = 0;
    mudbox::Interface* host_;
};
