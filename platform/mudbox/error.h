// The host's error, thrown by plug-ins as a pointer to a new object.
//
// Thrown across the plug-in boundary: the type has default visibility and an
// out-of-line destructor (its key function), so the host and every plug-in
// share one typeinfo and `catch (mudbox::Error* e)` in the host matches what a
// plug-in throws. The catcher deletes the error.
#pragma once

#include <QString>

#include "platform/mudbox/api.h"

namespace mudbox {

class MUDBOX_API Error {
public:
    Error(const QString& message, int code = 0, const char* function = "", const char* file = "",
          int line = 0);
    virtual ~Error();
    Error(const Error&) = delete;
    Error& operator=(const Error&) = delete;

    /// Replaces the message and returns this error, ready to be thrown.
    Error* Format(const QString& message);

    const QString& Message() const { return message_; }
    int Code() const { return code_; }
    const QString& Function() const { return function_; }
    const QString& File() const { return file_; }
    int Line() const { return line_; }

private:
    QString message_;
    int code_;
    QString function_;
    QString file_;
    int line_;
};

}  // namespace mudbox
