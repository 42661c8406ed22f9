// A progress callback that records everything it is told, for tests.
//
// It keeps every total, position, step name and message (with its level and
// the indentation depth at the time), counts the start/end brackets, cancel
// polls and event pumps, and can be told to request cancel: with
// cancelAfterPolls = N the first N polls (checkAbort or isAborted) answer 0
// and every later poll answers 1. Calls from a thread other than the one that
// made the object are counted in foreignThreadCalls (the library promises
// never to make such calls); apart from that counter it is not thread-safe.
#pragma once

#include "foundation/threads/progress.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace ZkUtils {

class RecordingProgress : public ProgressCallback {
public:
    struct Message {
        int level;
        std::string text;
        int indentDepth;
    };

    // What was reported.
    std::vector<int> totals;
    std::vector<int> positions;
    std::vector<std::string> stepNames;
    std::vector<Message> messages;
    int total = 0;
    int position = 0;
    int startCount = 0;
    int endCount = 0;
    int indentDepth = 0;
    int polls = 0;
    int pumpCount = 0;
    int doneCount = 0;
    int taskInfoCalls = 0;
    void* taskInfo = nullptr;
    std::atomic<int> foreignThreadCalls{0};

    // How it answers.
    int cancelAfterPolls = -1;  // < 0: never request cancel
    int wantsEventPump = 0;

    RecordingProgress() : owner_(std::this_thread::get_id()) {}
    RecordingProgress(const RecordingProgress&) = delete;
    RecordingProgress& operator=(const RecordingProgress&) = delete;
    ~RecordingProgress() = default;

    // Texts of the messages logged at `level`, in order.
    std::vector<std::string> textsAt(int level) const {
        std::vector<std::string> out;
        for (const Message& m : messages)
            if (m.level == level)
                out.push_back(m.text);
        return out;
    }

    int reserved0() override { note(); return 0; }
    int reserved1() override { note(); return 0; }
    void setTotal(int t) override { note(); total = t; totals.push_back(t); }
    int getTotal() override { note(); return total; }
    void setProgress(int v) override { note(); position = v; positions.push_back(v); }
    int getProgress() override { note(); return position; }
    void reserved6() override { note(); }
    void setStepName(const char* text) override {
        note();
        stepNames.push_back(text ? text : "");
    }
    int checkAbort() override { return poll(); }
    int isAborted() override { return poll(); }
    void setTaskInfo(void* info) override { note(); ++taskInfoCalls; taskInfo = info; }
    int needsEventPump() override { note(); return wantsEventPump; }
    void pumpEvents() override { note(); ++pumpCount; }
    int reserved13() override { note(); return 0; }
    void reserved14() override { note(); }
    void logMessage(int flags, int level, const char* fmt, ...) override
        ZK_PRINTF_FORMAT(4, 5) {
        note();
        (void)flags;
        va_list args;
        va_start(args, fmt);
        va_list again;
        va_copy(again, args);
        const int n = std::vsnprintf(nullptr, 0, fmt, args);
        std::string text;
        if (n > 0) {
            text.resize(static_cast<size_t>(n) + 1);
            std::vsnprintf(&text[0], text.size(), fmt, again);
            text.resize(static_cast<size_t>(n));
        }
        va_end(again);
        va_end(args);
        messages.push_back(Message{level, text, indentDepth});
    }
    void reserved17() override { note(); }
    void reserved18() override { note(); }
    void indent() override { note(); ++indentDepth; }
    void unindent() override { note(); --indentDepth; }
    void reserved21() override { note(); }
    void reserved22() override { note(); }
    void startProgress() override { note(); ++startCount; }
    void endProgress() override { note(); ++endCount; }
    void reserved25() override { note(); }
    void reserved26() override { note(); }
    void done() override { note(); ++doneCount; }

private:
    void note() {
        if (std::this_thread::get_id() != owner_)
            foreignThreadCalls.fetch_add(1, std::memory_order_relaxed);
    }
    int poll() {
        note();
        ++polls;
        return cancelAfterPolls >= 0 && polls > cancelAfterPolls ? 1 : 0;
    }

    std::thread::id owner_;
};

}  // namespace ZkUtils
