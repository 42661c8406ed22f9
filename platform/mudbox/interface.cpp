// Progress display of the host stand-in: call log, cancel on request and a
// one-line terminal bar.
#include "platform/mudbox/interface.h"

#include <unistd.h>

#include <algorithm>

namespace mudbox {

Interface::Interface() : out_(isatty(fileno(stderr)) ? stderr : nullptr) {}

Interface::~Interface() = default;

void Interface::ProgressStartGroup(const QString& text, float stepCount, int flags) {
    ProgressCall c{ProgressCall::StartGroup, text, stepCount, 0, flags, false};
    Record(c);
    groupOpen_ = true;
    groupSteps_ = stepCount;
    stepsDone_ = 0;
    stepOpen_ = false;
    text_ = text;
    lastDrawn_ = -1;
    Draw();
}

void Interface::ProgressStart(const QString& text, unsigned total, float weight, int flags) {
    ProgressCall c{ProgressCall::Start, text, weight, total, flags, false};
    Record(c);
    stepOpen_ = true;
    stepTotal_ = total;
    stepPos_ = 0;
    if (!text.isEmpty() || !groupOpen_) text_ = text;
    Draw();
}

bool Interface::ProgressSet(unsigned position) {
    ProgressCall c{ProgressCall::Set, QString(), 0.0f, position, 0, !cancelled_};
    Record(c);
    stepPos_ = position;
    Draw();
    return !cancelled_;
}

bool Interface::ProgressIsCancelRequested() {
    if (!cancelled_ && pollsUntilCancel_ >= 0) {
        if (pollsUntilCancel_ == 0)
            cancelled_ = true;
        else
            --pollsUntilCancel_;
    }
    ProgressCall c{ProgressCall::IsCancelRequested, QString(), 0.0f, 0, 0, cancelled_};
    Record(c);
    if (cancelled_ && stepOpen_ && stepPos_ + 1 < stepTotal_) cutShort_ = true;
    return cancelled_;
}

void Interface::ProgressEnd() {
    ProgressCall c{ProgressCall::End, QString(), 0.0f, 0, 0, false};
    Record(c);
    if (stepOpen_) {
        stepOpen_ = false;
        ++stepsDone_;
        Draw();
        if (!groupOpen_ && out_) std::fputc('\n', out_);
    } else if (groupOpen_) {
        if (cancelled_ && float(stepsDone_) + 0.5f < groupSteps_) cutShort_ = true;
        groupOpen_ = false;
        if (out_) std::fputc('\n', out_);
    }
    if (out_) std::fflush(out_);
}

void Interface::Record(const ProgressCall& call) {
    if (!anyCall_) {
        anyCall_ = true;
        firstCall_ = std::chrono::steady_clock::now();
    }
    if (log_.size() < logLimit_)
        log_.push_back(call);
    else
        ++logDropped_;
}

void Interface::RequestCancelFromPoll(int n) {
    pollsUntilCancel_ = n;
    cancelled_ = false;
    cutShort_ = false;
}

void Interface::Draw() {
    if (!out_) return;
    // The bar shows the step under way, so that it moves with the work: a
    // group's steps differ widely in length (some end at once), and a share
    // of the group per step would jump. The group's count of steps is shown
    // beside it. A step whose position runs past its total (a caller that
    // changed its total after starting the step) is of unknown length: its
    // bar stays empty rather than showing it done.
    const bool known = stepOpen_ && stepTotal_ > 0 && stepPos_ <= stepTotal_;
    double fraction = known ? double(stepPos_) / double(stepTotal_) : (stepOpen_ || stepsDone_ == 0 ? 0.0 : 1.0);
    fraction = std::clamp(fraction, 0.0, 1.0);
    const int groupTotal = groupOpen_ ? std::max(1, int(groupSteps_ + 0.5f)) : 0;
    const int stepNumber = std::min(stepsDone_ + (stepOpen_ ? 1 : 0), std::max(groupTotal, stepsDone_ + 1));

    const int width = 40;
    int filled = int(fraction * width + 0.5);
    int percent = int(fraction * 100.0 + 0.5);
    // Redraw only when the picture changes, so fine-grained positions stay cheap.
    int key = (stepNumber * 128 + percent) * 64 + filled;
    if (key == lastDrawn_) return;
    lastDrawn_ = key;

    char bar[width + 1];
    for (int i = 0; i < width; ++i) bar[i] = i < filled ? '#' : '.';
    bar[width] = 0;
    QByteArray text = text_.toLocal8Bit().left(30);
    char group[48] = "";
    if (groupOpen_) std::snprintf(group, sizeof group, "  step %d of %d", stepNumber, std::max(groupTotal, stepNumber));
    std::fprintf(out_, "\r%-30s [%s] %3d%%%s", text.constData(), bar, percent, group);
    std::fflush(out_);
}

}  // namespace mudbox
