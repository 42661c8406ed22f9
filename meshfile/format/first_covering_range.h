// Which of a list of half-open ranges [begin, end) holds a number first: the
// earliest range of the list that holds it, or -1 when none does. The same
// answer as a scan of the list from its start, for ranges in any order, that
// overlap or are empty (begin >= end holds nothing).
//
// Built once in O(n log n) by a sweep over the ranges' ends that keeps the
// earliest range in force between two consecutive ends; each lookup is then a
// binary search over at most 2n pieces. It finds the object of a voxel or of
// a preview face, strand or particle from the object infos' ranges (the
// voxelizer as it writes pieces, zkrender as it colours them): a scan per
// lookup grew with the square of the objects.
#pragma once

#include <cstdint>
#include <vector>

namespace ZkUtils {

class FirstCoveringRange {
public:
    struct Range {
        int64_t begin, end;
    };

    FirstCoveringRange() = default;
    explicit FirstCoveringRange(const std::vector<Range>& ranges);

    // The position in the list of the first range holding x; -1 for none.
    int find(int64_t x) const;

private:
    std::vector<int64_t> starts_;  // ascending: where each piece begins
    std::vector<int> ranges_;      // the piece's first range, -1 for none
};

} // namespace ZkUtils
