// A host image node: a picture that tiles of paint layers write themselves
// into, read back as a QImage.
#pragma once

#include <QImage>

#include "platform/mudbox/api.h"
#include "platform/mudbox/node.h"

namespace mudbox {

class MUDBOX_API Image : public Node {
    MUDBOX_DECLARE_CLASS
public:
    /// Pixel formats; file extensions name the format of their pictures.
    enum Format {
        FormatUnknown = 0,
        FormatRGBA8 = 1,
        FormatRGBA16 = 2,
        FormatRGBA16F = 3,
        FormatRGBA32F = 4,
        FormatLuminance8 = 5,
        FormatLuminance16 = 6,
        FormatLuminance32F = 7,
        FormatNative = 8,
    };

    Image();
    ~Image() override;

    /// Brings the picture up to date with what was written into it; the
    /// stand-in only counts the calls.
    virtual void Sync();
    /// The picture (shared; stays valid after the node is deleted).
    virtual QImage GetQImage() const;
    virtual void SetQImage(const QImage& picture);

    int SyncCount() const { return syncCount_; }

private:
    QImage picture_;
    int syncCount_ = 0;
};

}  // namespace mudbox
