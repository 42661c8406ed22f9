// The tools' progress on the terminal: a one-line bar, and the library's
// progress reports shown through it.
#pragma once

#include <cstdio>
#include <string>

#include "foundation/threads/progress.h"

namespace zktools {

// A one-line bar, "\r<label> [#####.....]  42%", redrawn only when what it
// shows changes. It draws on stderr when stderr is a terminal and draws
// nothing otherwise (output sent to a file or a pipe stays clean).
class TerminalBar {
public:
    TerminalBar();
    // Draws on `out`; null draws nothing.
    explicit TerminalBar(std::FILE* out) : out_(out) {}
    TerminalBar(const TerminalBar&) = delete;
    TerminalBar& operator=(const TerminalBar&) = delete;

    // Shows the label (may be empty) and the share done, cut to [0, 1].
    void show(const std::string& label, double fraction);
    // Ends the bar's line, so that text written next starts on its own.
    void endLine();

private:
    std::FILE* out_;
    std::string shown_;  // the line last drawn
    bool open_ = false;  // a bar line is on the terminal
};

// A ProgressCallback for the tools. With followProgress, setTotal and
// setProgress move the bar (the step's share), labelled with the name of the
// step (setStepName); otherwise the caller moves the bar itself. Warnings
// and errors the library reports are printed on stderr on a line of their
// own, "<program>: <message>"; steps and information are left to the bar.
// No cancel is ever requested.
class ConsoleProgress final : public ZkUtils::ProgressCallback {
public:
    ConsoleProgress(const char* program, TerminalBar& bar, bool followProgress);

    int reserved0() override { return 0; }
    int reserved1() override { return 0; }
    void setTotal(int total) override;
    int getTotal() override { return total_; }
    void setProgress(int value) override;
    int getProgress() override { return position_; }
    void reserved6() override {}
    void setStepName(const char* name) override;
    int checkAbort() override { return 0; }
    int isAborted() override { return 0; }
    void setTaskInfo(void*) override {}
    int needsEventPump() override { return 0; }
    void pumpEvents() override {}
    int reserved13() override { return 0; }
    void reserved14() override {}
    void logMessage(int, int level, const char* fmt, ...) override ZK_PRINTF_FORMAT(4, 5);
    void reserved17() override {}
    void reserved18() override {}
    void indent() override {}
    void unindent() override {}
    void reserved21() override {}
    void reserved22() override {}
    void startProgress() override {}
    void endProgress() override {}
    void reserved25() override {}
    void reserved26() override {}

private:
    std::string program_;
    TerminalBar& bar_;
    bool follow_;
    std::string step_;  // the label of the bar that follows
    int total_ = 0;
    int position_ = 0;
};

} // namespace zktools
