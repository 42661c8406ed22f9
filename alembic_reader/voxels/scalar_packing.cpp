// Scalars of a mesh packed into one colour set, each through its own indices.
#include "alembic_reader/voxels/scalar_packing.h"

#include <array>
#include <cstddef>
#include <unordered_map>

namespace ZkUtils {
namespace {

// A part counts only with values and an attachment; a part lacking either is skipped everywhere
// and reads as 0.
bool used(const ScalarPart& p) { return !p.values.empty() && p.attachment != MapAttachment::None; }

// Whether every used part has the attachment, the triples and the value
// count of the first used one.
bool sameAttachment(const ScalarPart* parts, int numParts, int numTriangles)
{
    const ScalarPart* first = nullptr;
    for (int c = 0; c < numParts; ++c) {
        const ScalarPart& p = parts[c];
        if (!used(p)) continue;
        if (!first) {
            first = &p;
            continue;
        }
        // A differing attachment or value count sends packing down the per-corner path.
        if (p.attachment != first->attachment || p.values.size() != first->values.size()) return false;
        // Only own triples are compared entry by entry, over 3 x numTriangles indices; per-vertex
        // parts already share the voxel's triangles.
        if (p.attachment == MapAttachment::OwnTriangles)
            for (int i = 0; i < 3 * numTriangles; ++i)
                if (p.triangles[i] != first->triangles[i]) return false;
    }
    return true;
}

struct CornerKeyHash {
    // Folds the three indices into a 64-bit hash, one index at a time, by xor and then multiply.
    size_t operator()(const std::array<int32_t, 3>& k) const
    {
        uint64_t h = 1469598103934665603ull;
        for (const int32_t v : k) h = (h ^ uint32_t(v)) * 1099511628211ull;
        return size_t(h);
    }
};

} // namespace

void packScalars(const ScalarPart* parts, int numParts, const int32_t* vertexTriangles, int numTriangles,
                 PackedScalars& out)
{
    out = PackedScalars();
    const ScalarPart* first = nullptr;
    for (int c = 0; c < numParts && !first; ++c)
        if (used(parts[c])) first = &parts[c];
    // With no used part, out stays the default: no values, not per vertex, no triangles.
    if (!first) return;

    if (sameAttachment(parts, numParts, numTriangles)) {
        const size_t count = first->values.size();
        out.values.assign(3 * count, 0.0f);
        for (int c = 0; c < numParts; ++c)
            if (used(parts[c]))
                for (size_t i = 0; i < count; ++i)
                    out.values[3 * i + size_t(c)] = parts[c].values[i];
        out.perVertex = first->attachment == MapAttachment::PerVertex;
        if (!out.perVertex) out.triangles.assign(first->triangles.data, first->triangles.data + 3 * numTriangles);
        return;
    }

    // One value per distinct combination of value indices met at a corner.
    std::unordered_map<std::array<int32_t, 3>, int32_t, CornerKeyHash> valueOf;
    out.triangles.resize(size_t(3) * size_t(numTriangles));
    for (size_t corner = 0; corner < out.triangles.size(); ++corner) {
        // Unused components stay 0 in the key, so they never split corners.
        std::array<int32_t, 3> key{0, 0, 0};
        for (int c = 0; c < numParts; ++c) {
            const ScalarPart& p = parts[c];
            if (!used(p)) continue;
            key[size_t(c)] =
                p.attachment == MapAttachment::PerVertex ? vertexTriangles[corner] : p.triangles[int(corner)];
        }
        // emplace keeps the first index for a key already met, and only a new key appends its
        // three floats. Example: two corners both keyed (5, 0, 2) get the same value.
        const auto found = valueOf.emplace(key, int32_t(out.values.size() / 3));
        if (found.second)
            for (int c = 0; c < 3; ++c)
                out.values.push_back(c < numParts && used(parts[c]) ? parts[c].values[size_t(key[size_t(c)])] : 0.0f);
        out.triangles[corner] = found.first->second;
    }
}

} // namespace ZkUtils
