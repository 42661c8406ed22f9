// The host kernel: the one process-wide object through which a plug-in reaches
// the host's interface and makes objects of registered classes.
#pragma once

#include "platform/mudbox/api.h"
#include "platform/mudbox/interface.h"

namespace mudbox {

class ClassDesc;
class Node;

class MUDBOX_API Kernel {
public:
    /// The host kernel, made on first use and living until the process ends.
    static Kernel* Instance();

    /// The host's interface (its progress display).
    mudbox::Interface* Interface() { return &interface_; }
    /// A new object of the class through its factory, or null when the class
    /// is null or has no factory. The caller deletes it.
    Node* CreateClassInstance(const ClassDesc* cls);

private:
    Kernel() = default;
    mudbox::Interface interface_;
};

}  // namespace mudbox
