// Image node of the host stand-in.
#include "platform/mudbox/image.h"

#include "platform/mudbox/classes.h"

namespace mudbox {

namespace {
Node* makeImage(unsigned) {
    return new Image;
}
}  // namespace

MUDBOX_IMPLEMENT_CLASS(Image, Node, makeImage)

Image::Image() = default;
Image::~Image() = default;

void Image::Sync() {
    ++syncCount_;
}
QImage Image::GetQImage() const {
    return picture_;
}
void Image::SetQImage(const QImage& picture) {
    picture_ = picture;
}

}  // namespace mudbox
