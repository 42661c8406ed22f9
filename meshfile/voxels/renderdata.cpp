// Construction and destruction of a voxel's render-data record, and the two
// hair operations of the render side (strand offsets, width-scaled tangents).
#include "meshfile/voxels/renderdata.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>

HairChannelRecord& HairChannelRecord::operator=(const HairChannelRecord& other)
{
    if (this != &other) {
        id = other.id;
        count = other.count;
        values = other.values;
        vectors = other.vectors;
        colors = other.colors;
    }
    return *this;
}

void HairChannelRecord::freeBuffers()
{
    values.freeMem();
    vectors.freeMem();
    colors.freeMem();
}

HairRenderData::~HairRenderData()
{
    freeBuffers();
    channels.freeMem();
}

void HairRenderData::freeBuffers()
{
    strandCounts.freeMem();
    strandOffsets.freeMem();
    points.freeMem();
    widths.freeMem();
    mapValues.freeMem();
    extraColors1.freeMem();
    extraColors2.freeMem();
    extraData1.freeMem();
    extraData2.freeMem();
    // Release every record of the capacity, including stale ones beyond the
    // count, so that no array outlives the buffers.
    for (int i = 0; i < channels.capacity; ++i) channels.data[i].freeBuffers();
    channels.setCount(0);
}

void HairRenderData::computeStrandOffsets()
{
    const int numStrands = strandCounts.count;
    const int* counts = strandCounts.data;
    strandOffsets.freeMem();
    strandOffsets.allocate(numStrands);
    // Summed in 64 bits: counts read from a file may add up past the int
    // range; such offsets stay at INT_MAX (past every point array).
    int64_t sum = 0;
    for (int i = 0; i < numStrands; ++i) {
        strandOffsets.data[i] = int(std::min<int64_t>(sum, INT32_MAX));
        if (counts[i] > 0) sum += counts[i];
    }
}

HairRenderDesc::~HairRenderDesc()
{
    points.freeMem();
    tangents.freeMem();
}

namespace {

using ZkUtils::Vector;

inline Vector sub(const Vector& a, const Vector& b)
{
    return Vector{a.x - b.x, a.y - b.y, a.z - b.z};
}

} // namespace

void HairRenderDesc::refresh()
{
    if (!data) return;
    const int numPoints = points.count;
    const Vector* p = points.data;
    tangents.freeMem();
    tangents.allocate(numPoints);
    Vector* t = tangents.data;
    for (int i = 0; i < numPoints; ++i) t[i] = Vector{0.0f, 0.0f, 0.0f};

    // Differences strand by strand. A strand that would run past the points
    // is cut at their end; a strand of one point keeps a zero tangent.
    const int numStrands = data->strandCounts.count;
    const int* counts = data->strandCounts.data;
    int64_t first = 0;
    for (int s = 0; s < numStrands && first < numPoints; ++s) {
        const int k = counts[s];
        if (k <= 0) continue;
        const int64_t end = first + k < numPoints ? first + k : numPoints;
        const int64_t n = end - first;
        if (n >= 2) {
            const Vector* q = p + first;
            Vector* tq = t + first;
            tq[0] = sub(q[1], q[0]);
            for (int64_t j = 1; j < n - 1; ++j) tq[j] = sub(q[j + 1], q[j - 1]);
            tq[n - 1] = sub(q[n - 1], q[n - 2]);
        }
        first += k;
    }

    // Normalise and scale by the point width (at least 1e-6).
    const int numWidths = data->widths.count;
    const float* widths = data->widths.data;
    for (int i = 0; i < numPoints; ++i) {
        Vector& v = t[i];
        const float len = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
        float largest = std::fabs(v.x);
        if (std::fabs(v.y) > largest) largest = std::fabs(v.y);
        if (std::fabs(v.z) > largest) largest = std::fabs(v.z);
        if (!(len * 1e18f > largest)) {
            v = Vector{0.0f, 0.0f, 0.0f};
            continue;
        }
        float w = i < numWidths ? widths[i] : 0.0f;
        if (!(w >= 1e-6f)) w = 1e-6f;
        const float scale = w / len;
        v = Vector{v.x * scale, v.y * scale, v.z * scale};
    }
}

ParticleRenderData::~ParticleRenderData()
{
    positions.freeMem();
    radii.freeMem();
    mapValues.freeMem();
    normals.freeMem();
}

VoxelRenderData::VoxelRenderData()
{
    lock.initSpin();
    hairDesc[0].data = &hairData[0];
    hairDesc[1].data = &hairData[1];
}

VoxelRenderData::~VoxelRenderData()
{
    // The geometry first (it may refer to the descriptions), then the block;
    // the descriptions, the kept array and the lock go with the members.
    releaseGeometry();
    freeBulkBlock();
}

void VoxelRenderData::releaseGeometry()
{
    RenderGeometry* g = geometry;
    geometry = nullptr;
    delete g;
}

void VoxelRenderData::freeBulkBlock()
{
    std::free(bulkBlock);
    bulkBlock = nullptr;
}
