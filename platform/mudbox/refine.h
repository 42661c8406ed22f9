// Catmull-Clark refinement of one level of a scene object (the rules are
// stated in scene_builder.h). Internal to the SDK's scene builder.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "platform/mudbox/scene_builder.h"

namespace mudbox {
namespace refine {

constexpr unsigned kNone = 0xFFFFFFFFu;

/// Checks a level description; throws std::invalid_argument with the fault.
void validate(const MeshData& level);

/// Per face side: sides * (face across it) + (its side there), or kNone.
/// Throws std::invalid_argument when a side is shared by more than two faces
/// or twice in the same direction, unless `repeat` is given: that then gets
/// the first face side (sides * face + side) in face order whose side an
/// earlier face side has in the same direction and that earlier one, or
/// {kNoSide, kNoSide} when there is none.
constexpr size_t kNoSide = size_t(-1);
std::vector<unsigned> adjacency(const MeshData& level, std::pair<size_t, size_t>* repeat = nullptr);

/// The next finer level; `adj` is adjacency(level).
MeshData catmullClark(const MeshData& level, const std::vector<unsigned>& adj);

/// One area-weighted unit normal per vertex (zero where no face gives one).
std::vector<Vector> vertexNormals(const MeshData& level);

}  // namespace refine
}  // namespace mudbox
