// The sweep: the ranges' ends cut the numbers into pieces in which the same
// ranges hold; going up through the cuts, a range joins the ranges in force at
// its begin, and a min-heap of their list positions names the earliest one.
// A range whose end has been passed leaves the heap lazily, once it is on top.
#include "meshfile/format/first_covering_range.h"

#include <algorithm>
#include <functional>
#include <queue>

namespace ZkUtils {

FirstCoveringRange::FirstCoveringRange(const std::vector<Range>& ranges) {
    std::vector<int64_t> cuts;
    std::vector<int> byBegin;
    for (size_t i = 0; i < ranges.size(); ++i) {
        if (!(ranges[i].begin < ranges[i].end)) continue;
        cuts.push_back(ranges[i].begin);
        cuts.push_back(ranges[i].end);
        byBegin.push_back(int(i));
    }
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    std::sort(byBegin.begin(), byBegin.end(),
              [&](int a, int b) { return ranges[size_t(a)].begin < ranges[size_t(b)].begin; });

    std::priority_queue<int, std::vector<int>, std::greater<int>> inForce;
    size_t next = 0;
    for (const int64_t cut : cuts) {
        while (next < byBegin.size() && ranges[size_t(byBegin[next])].begin <= cut) inForce.push(byBegin[next++]);
        while (!inForce.empty() && ranges[size_t(inForce.top())].end <= cut) inForce.pop();
        const int first = inForce.empty() ? -1 : inForce.top();
        // A piece that names the same range as the one before joins it.
        if (ranges_.empty() ? first == -1 : first == ranges_.back()) continue;
        starts_.push_back(cut);
        ranges_.push_back(first);
    }
}

int FirstCoveringRange::find(int64_t x) const {
    const auto after = std::upper_bound(starts_.begin(), starts_.end(), x);
    return after == starts_.begin() ? -1 : ranges_[size_t(after - starts_.begin() - 1)];
}

} // namespace ZkUtils
