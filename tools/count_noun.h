// The noun that goes with a count in the programs' summaries and messages:
// the singular for exactly one thing, the plural for any other count
// ("1 voxel", "0 voxels", "2 voxels").
#pragma once

#include <cstdint>

namespace zktools {

constexpr const char* countNoun(int64_t count, const char* one, const char* many) { return count == 1 ? one : many; }

}  // namespace zktools
