// The host's error type; the destructor is its key function.
#include "platform/mudbox/error.h"

namespace mudbox {

Error::Error(const QString& message, int code, const char* function, const char* file, int line)
    : message_(message),
      code_(code),
      function_(QString::fromLatin1(function ? function : "")),
      file_(QString::fromLatin1(file ? file : "")),
      line_(line) {}

Error::~Error() = default;

Error* Error::Format(const QString& message) {
    message_ = message;
    return this;
}

}  // namespace mudbox
