// The process-wide host kernel.
#include "platform/mudbox/kernel.h"

#include "platform/mudbox/node.h"

namespace mudbox {

Kernel* Kernel::Instance() {
    static Kernel kernel;
    return &kernel;
}

Node* Kernel::CreateClassInstance(const ClassDesc* cls) {
    return cls ? cls->CreateInstance() : nullptr;
}

}  // namespace mudbox
