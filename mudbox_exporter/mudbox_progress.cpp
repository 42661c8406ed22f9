// Host progress adapter.
#include "mudbox_exporter/mudbox_progress.h"

#include <QString>

#include "platform/mudbox/interface.h"
#include "platform/mudbox/kernel.h"

// Takes the host interface once from the kernel singleton, so the kernel must exist when this
// object is built.
MudboxProgress::MudboxProgress() : host_(mudbox::Kernel::Instance()->Interface()) {}

MudboxProgress::MudboxProgress(mudbox::Interface* host) : host_(host) {}

void MudboxProgress::setProgress(int value) {
    host_->ProgressSet(static_cast<unsigned>(value));
    current_ = value;
}

int MudboxProgress::checkAbort() {
    return host_->ProgressIsCancelRequested() ? 1 : 0;
}

void MudboxProgress::startProgress() {
    // The total is the value setTotal stored last, so calling this before setTotal starts with
    // zero.
    host_->ProgressStart(QString(), static_cast<unsigned>(total_), 1.0f, 0);
}

void MudboxProgress::endProgress() {
    host_->ProgressEnd();
}
