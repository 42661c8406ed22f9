// mapAnimationFrame and followVoxelReference.
#include "meshfile/reading/frame_mapping.h"

#include <algorithm>
#include <cmath>

#include "meshfile/voxels/meshinterface.h"

namespace {

// x modulo period, made non-negative.
double wrap(double x, double period)
{
    double h = std::fmod(x, period);
    if (h < 0) h += period;
    // fmod keeps the sign of x, so a small negative remainder plus period can round to exactly
    // period; mapping that case to 0 keeps the result in [0, period).
    return h < period ? h : 0.0;  // -tiny + period may round up to period
}

} // namespace

double mapAnimationFrame(double time, int mode, int start, int count, double offset,
                         double speed, double* outSpeed)
{
    if (outSpeed) *outSpeed = speed;
    const double x = (time - start) * speed + offset;
    const double last = double(count) - 1.0;
    switch (mode) {
    case ANIM_ONCE:
        if (count < 1) return start;
        return start + std::min(std::max(x, 0.0), last);
    case ANIM_PING_PONG: {
        if (count < 2) return start;
        // Example: count 4 gives period 6; x = 10 wraps to h = 4, which is reflected to 6 - 4 = 2
        // with the speed negated.
        const double period = 2.0 * count - 2.0;
        double h = wrap(x, period);
        if (h >= count) {
            h = period - h;
            if (outSpeed) *outSpeed = -speed;
        }
        return start + h;
    }
    case ANIM_STILL:
        if (outSpeed) *outSpeed = 0.0;
        if (count < 1) return start;
        // Time and speed play no part here; the frame comes from the offset alone.
        return start + std::min(std::max(offset, 0.0), last);
    default:
        if (count < 1) return start;
        return start + wrap(x, double(count));
    }
}

int followVoxelReference(ZkUtils::MeshInterface* source, MeshVoxel** voxel, uint64_t* memUsage,
                         ViewParams* view)
{
    if (!source || !voxel || !*voxel) return 0;
    const MeshChannel* ch = (*voxel)->getChannel(CH_VOXEL_REFERENCE);
    // A voxel without a usable reference channel is no instance, so it stays as it is and counts
    // as success.
    if (!ch || !ch->data || ch->numElements < 1 || ch->elementSize < 4) return 1;
    const int target = *static_cast<const int*>(ch->data);
    // The instance is released before the target is checked, so every failure below leaves *voxel
    // null.
    source->releaseVoxel(*voxel, nullptr);
    *voxel = nullptr;
    if (memUsage) *memUsage = 0;
    if (target < 0 || target >= source->getNumVoxels()) return 0;
    *voxel = source->getVoxelView(target, memUsage, view);
    return *voxel ? 1 : 0;
}
