// The sub-primitive list of an expandable primitive: registering its pooled
// elements with the host, taking them out again and freeing them. Each call
// answers the number of elements it went through, from which the makers give
// their memory figures.
#pragma once

#include "render_geometry/core/host_interfaces.h"
#include "render_geometry/core/primitive.h"
#include "render_geometry/core/primitive_pool.h"

#include <cstdint>

namespace ZkUtils {

// Returns every element to its pool and empties the list. The elements go
// back in list order, a batch under one lock.
template <class T>
void freeAll(PrimitiveList<T>& list) {
    constexpr int kBatch = 64;
    void* batch[kBatch];
    int n = 0;
    for (T* p = list.head; p;) {
        T* next = p->next;
        p->~T();
        batch[n++] = p;
        if (n == kBatch) {
            PrimitivePool::freeMany(batch, n, int(sizeof(T)));
            n = 0;
        }
        p = next;
    }
    PrimitivePool::freeMany(batch, n, int(sizeof(T)));
    list.clear();
}

// Registers every element with its owner and id, newest first (with no
// registry, only counts them).
template <class T>
int64_t registerAll(PrimitiveList<T>& list, PrimitiveRegistry* registry, int threadIndex) {
    int64_t count = 0;
    for (T* p = list.head; p; p = p->next) {
        if (registry) registry->addPrimitive(threadIndex, p, p->owner, p->id);
        ++count;
    }
    return count;
}

// Takes every element out of the registry (when there is one), then frees
// them all and empties the list.
template <class T>
int64_t unregisterAndFreeAll(PrimitiveList<T>& list, PrimitiveRegistry* registry, int threadIndex) {
    int64_t count = 0;
    for (T* p = list.head; p; p = p->next) {
        if (registry) registry->removePrimitive(threadIndex, p);
        ++count;
    }
    freeAll(list);
    return count;
}

} // namespace ZkUtils
