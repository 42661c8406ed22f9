// The three ways a displaced kind (still triangle, still sub-triangle,
// moving triangle) expands, shared by all of them: each runs the kind's
// generate(registry, sink, threadIndex, mode, extra...) in one mode and sets
// the flag bits that say how the kind was expanded. `extra` is what the
// kind's generate takes after the mode (the cell-table flag, and the
// visitor for the still kinds).
#pragma once

#include "render_geometry/displaced/displaced_triangle.h"

#include <cstdint>

namespace ZkUtils {

// Mode 0, once: pieces registered with the host; the memory figure, or 0
// when the kind was already expanded.
template <class Kind, class... Extra>
int64_t expandDisplacedOnce(Kind& kind, PrimitiveRegistry* registry, int threadIndex, Extra... extra) {
    if (kind.flags & DISPLACED_EXPANDED) return 0;
    const int64_t memory = kind.generate(registry, nullptr, threadIndex, 0, extra...);
    kind.flags |= DISPLACED_EXPANDED;
    return memory;
}

// Mode 1: pieces handed to the sink.
template <class Kind, class... Extra>
void expandDisplacedToSink(Kind& kind, TriangleSink* sink, int threadIndex, Extra... extra) {
    kind.generate(nullptr, sink, threadIndex, 1, extra...);
    kind.flags |= DISPLACED_EXPANDED | DISPLACED_TO_SINK;
}

// Mode 2: pieces made without ids or registration.
template <class Kind, class... Extra>
void expandDisplacedOnly(Kind& kind, int threadIndex, Extra... extra) {
    kind.generate(nullptr, nullptr, threadIndex, 2, extra...);
    kind.flags |= DISPLACED_EXPANDED | DISPLACED_UNREGISTERED;
}

} // namespace ZkUtils
