// Fan triangulation of polygon samples and the face information of the fans.
#include "alembic_reader/voxels/fan_triangulate.h"

#include <climits>

namespace ZkUtils {

// Counts {4, 3, 2} give 2 + 1 + 0 = 3 triangles. The limit is tested after each polygon, so the
// sum stops as soon as it passes INT_MAX / 3, and the int64 total cannot overflow before that
// because one int32 count adds less than INT_MAX.
int64_t countFanTriangles(const int32_t* counts, int64_t numPolygons)
{
    int64_t total = 0;
    for (int64_t i = 0; i < numPolygons; ++i) {
        if (counts[i] < 0) return -1;
        if (counts[i] >= 3) total += counts[i] - 2;
        if (total > INT_MAX / 3) return -1;
    }
    return total;
}

bool fanTriangulate(const int32_t* corners, int64_t numCorners, const int32_t* counts, int64_t numPolygons,
                    Table<int32_t>& out)
{
    out.count = 0;
    if (!counts || numPolygons <= 0) return false;
    const int64_t triangles = countFanTriangles(counts, numPolygons);
    if (triangles < 0) return false;
    // Sizes the table for every triangle first, then resets the count so the appends below fill
    // that room from zero.
    out.setCount(int(triangles * 3), true);
    out.count = 0;
    int64_t s = 0;
    for (int64_t p = 0; p < numPolygons; ++p) {
        const int64_t n = counts[p];
        // Checked only when there is a corner array. The loop stops but the result is still true,
        // so the triangles of earlier polygons are kept.
        if (corners && s + n > numCorners) break;
        if (n >= 3) {
            const int64_t last = s + n - 1;
            // For 4 corners at s = 0: last = 3, k = 2 gives (c3, c2, c1), and k = 1 gives (c3, c1,
            // c0).
            for (int64_t k = last - 1; k > s; --k) {
                const int32_t tri[3] = {corners ? corners[last] : int32_t(last), corners ? corners[k] : int32_t(k),
                                        corners ? corners[k - 1] : int32_t(k - 1)};
                out.setCount(out.count + 3);
                out[out.count - 3] = tri[0];
                out[out.count - 2] = tri[1];
                out[out.count - 1] = tri[2];
            }
        }
        // Also advances past polygons of fewer than three corners, since they still use their
        // corners.
        s += n;
    }
    return true;
}

bool checkCorners(const int32_t* triangles, int64_t numInts, int numVertices)
{
    for (int64_t i = 0; i < numInts; ++i)
        if (triangles[i] < 0 || triangles[i] >= numVertices) return false;
    return true;
}

void fillFaceInfo(FaceInfo* out, int numTriangles, const int32_t* counts, int64_t numPolygons,
                  const int32_t* materialIds, int defaultId, Table<int>* firstTriangle)
{
    if (firstTriangle) firstTriangle->setCount(int(numPolygons), true);
    int t = 0;
    for (int64_t p = 0; p < numPolygons; ++p) {
        const int n = counts[p];
        if (firstTriangle) (*firstTriangle)[int(p)] = (n >= 3 && t < numTriangles) ? t : -1;
        for (int j = n; j >= 3 && t < numTriangles; --j, ++t) {
            out[t].reserved = 0;
            // For n = 4, j = 4 gives 3 and j = 3 gives 6; for n = 3 the single triangle gets 7.
            // The loop stops at numTriangles, so polygons past that get no face info.
            out[t].edgeVisibility = 2 | (j == n ? 1 : 0) | (j == 3 ? 4 : 0);
            out[t].materialId = materialIds ? materialIds[p] : defaultId;
        }
    }
}

void assignPolygonMaterial(FaceInfo* info, int numTriangles, const int32_t* counts, const Table<int>& firstTriangle,
                           const int32_t* polygons, int64_t numListed, int materialId)
{
    for (int64_t i = 0; i < numListed; ++i) {
        const int32_t p = polygons[i];
        if (p < 0 || p >= firstTriangle.count || firstTriangle[p] < 0) continue;
        // A polygon's triangles are consecutive from its first one, counts[p] - 2 of them, cut off
        // at numTriangles.
        for (int k = 0, t = firstTriangle[p]; k < counts[p] - 2 && t < numTriangles; ++k, ++t)
            info[t].materialId = materialId;
    }
}

} // namespace ZkUtils
