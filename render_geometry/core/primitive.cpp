/*
 * Default expand and collapse of every primitive: each hands the registry and thread to its
 * sub-primitive hook and returns that hook's byte count.
 */
#include "render_geometry/core/primitive.h"

#include "render_geometry/core/host_interfaces.h"

namespace ZkUtils {

int64_t GenericPrimitive::expand(intptr_t, int threadIndex, PrimitiveRegistry* registry) {
    return createSubPrimitives(registry, threadIndex);
}

int64_t GenericPrimitive::collapse(intptr_t, int threadIndex, PrimitiveRegistry* registry) {
    // The registry hears of the collapse before destroySubPrimitives drops anything; a null
    // registry skips only this notice.
    if (registry) registry->beginCollapse(threadIndex, this);
    return destroySubPrimitives(registry, threadIndex);
}

} // namespace ZkUtils
