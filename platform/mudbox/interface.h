// The host's user interface, reduced to its progress display.
//
// Progress comes as an optional group of steps, each step started with a
// total, moved with positions and ended; ProgressEnd closes the innermost open
// step, or the group when no step is open. This stand-in draws a one-line bar
// on a terminal, keeps every call in order in a log that tests read, and can
// be told to request cancel from a given cancel poll on.
#pragma once

#include <QString>

#include <chrono>
#include <cstdio>
#include <vector>

#include "platform/mudbox/api.h"

namespace mudbox {

/// One progress call as the host received it.
struct ProgressCall {
    enum Kind { StartGroup, Start, Set, IsCancelRequested, End };
    Kind kind;
    QString text;         ///< StartGroup, Start
    float number = 0.0f;  ///< StartGroup: step count; Start: weight
    unsigned value = 0;   ///< Start: total; Set: position
    int flags = 0;        ///< StartGroup, Start
    bool answer = false;  ///< Set, IsCancelRequested: what the host answered
};

class MUDBOX_API Interface {
public:
    Interface();
    virtual ~Interface();
    Interface(const Interface&) = delete;
    Interface& operator=(const Interface&) = delete;

    /// Opens a group of `stepCount` steps.
    virtual void ProgressStartGroup(const QString& text, float stepCount, int flags);
    /// Starts one step whose positions run from 0 to `total`.
    virtual void ProgressStart(const QString& text, unsigned total, float weight, int flags);
    /// Moves the current step; answers false once cancel is requested.
    virtual bool ProgressSet(unsigned position);
    /// True once the user asked to cancel.
    virtual bool ProgressIsCancelRequested();
    /// Ends the current step, or the group when no step is open.
    virtual void ProgressEnd();

    // --- Stand-in controls ---------------------------------------------------
    /// Every call so far, in order, up to the log limit.
    const std::vector<ProgressCall>& ProgressLog() const { return log_; }
    void ClearProgressLog() {
        log_.clear();
        logDropped_ = 0;
        anyCall_ = false;
    }
    /// When the first call since ClearProgressLog came (the start of the work
    /// that reports progress); the clock's epoch when none came.
    std::chrono::steady_clock::time_point FirstCallTime() const { return firstCall_; }
    /// At most `limit` calls are kept (a long export must not fill memory);
    /// later ones are only counted. The default keeps a million.
    void SetProgressLogLimit(size_t limit) { logLimit_ = limit; }
    size_t ProgressLogDropped() const { return logDropped_; }
    /// Cancel is requested from the n-th cancel poll after this call on
    /// (n = 0: the next poll); a negative n withdraws the request.
    void RequestCancelFromPoll(int n);
    /// True when a requested cancel cut work short: a poll answered cancel
    /// while the step under way had not reached its last position (total - 1),
    /// or a group of steps ended, after a cancel, before all its steps ran.
    /// A cancel that comes after the last piece of work cuts nothing.
    bool ProgressCutShort() const { return cutShort_; }
    /// Where the bar is drawn: stderr when it is a terminal, else nowhere;
    /// null draws nothing.
    void SetProgressOutput(std::FILE* out) { out_ = out; }

private:
    void Record(const ProgressCall& call);
    void Draw();

    std::vector<ProgressCall> log_;
    size_t logLimit_ = 1000000;
    size_t logDropped_ = 0;
    std::FILE* out_;
    long pollsUntilCancel_ = -1;  ///< -1: never
    bool cancelled_ = false;
    bool cutShort_ = false;
    bool anyCall_ = false;
    std::chrono::steady_clock::time_point firstCall_;
    // Display state.
    bool groupOpen_ = false;
    float groupSteps_ = 0.0f;
    int stepsDone_ = 0;
    bool stepOpen_ = false;
    unsigned stepTotal_ = 0;
    unsigned stepPos_ = 0;
    QString text_;
    int lastDrawn_ = -1;
};

}  // namespace mudbox
