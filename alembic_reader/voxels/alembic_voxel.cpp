// The reader base: colour-set names, the shared channels, the world transform.
#include "alembic_reader/voxels/alembic_voxel.h"

#include <cstring>
#include <string>
#include <utility>

#include "alembic_reader/sampling/param_sampling.h"
#include "alembic_reader/sampling/samplers.h"
#include "alembic_reader/voxels/alembic_meshfile.h"
#include "meshfile/format/objectinfo.h"

namespace ZkUtils {

AlembicVoxel::AlembicVoxel(AlembicMeshFile* file) : owner(file) {}

AlembicVoxel::~AlembicVoxel() = default;

int AlembicVoxel::getPrimitiveCount(double) const { return 0; }

CharString AlembicVoxel::getFaceSetName(int) const { return CharString(); }

int AlembicVoxel::getNumColorSets() const
{
    // Each group of up to three scalar names makes one set, rounding up: 2 vector sets and 4
    // scalar names give 2 + (4 + 2) / 3 = 4 sets.
    return colorSetNames.count + (scalarSetNames.count + 2) / 3;
}

bool AlembicVoxel::getScalarTriple(int set, int* first, int* count) const
{
    // Indices below colorSetNames.count are vector sets; a scalar group's index counts on from
    // there. With 2 vector sets and 4 scalar names, set 3 gives first 3, count 1, and set 4 gives
    // a count of -2; readColorSetChannel rejects a count of 0 or less, and getColorSetName then
    // appends nothing.
    if (set < colorSetNames.count) return false;
    const int f = 3 * (set - colorSetNames.count);
    int n = scalarSetNames.count - f;
    if (n > 3) n = 3;
    if (first) *first = f;
    if (count) *count = n;
    return true;
}

CharString AlembicVoxel::getColorSetName(int set) const
{
    if (set < 0) return CharString();
    if (set < colorSetNames.count) return colorSetNames[set];
    int first = 0, count = 0;
    getScalarTriple(set, &first, &count);
    // Each scalar takes the prefix of the component it fills. With scalar names a, b, c, d, set 3
    // (first 3, count 1) gives "r_d; ", and a null name adds only its prefix and separator.
    static const char* const kPrefix[3] = {"r_", "g_", "b_"};
    CharString name;
    for (int k = 0; k < count; ++k) {
        name.append(kPrefix[k]);
        if (const char* s = scalarSetNames[first + k].cStr()) name.append(s);
        name.append("; ");
    }
    return name;
}

int AlembicVoxel::makeTransformChannel(MeshChannel& out, double t, float dt) const
{
    // Two keys, for t and for t + dt, stored as one whole-voxel channel.
    out.init(int(sizeof(TransformKey)), 2, CH_TRANSFORMS, 0, CHF_WHOLE, true);
    TransformKey keys[2];
    getWorldTransforms(t, dt, keys);
    std::memcpy(out.data, keys, sizeof keys);
    return 1;
}

void AlembicVoxel::expandByLocalBox(StaticBox& out, const double b[6], double t, float dt) const
{
    // Also false for NaN bounds, since every comparison with NaN fails.
    if (!(b[0] <= b[3] && b[1] <= b[4] && b[2] <= b[5])) return;   // the empty box
    TransformKey keys[2];
    getWorldTransforms(t, dt, keys);
    // Only the two end transforms move the corners, so motion between t and t + dt is not tracked.
    // Bit 0 of the corner picks max x, bit 1 max y and bit 2 max z: corner 5 is (max x, min y, max
    // z).
    for (const TransformKey& x : keys) {
        for (int corner = 0; corner < 8; ++corner) {
            const Vector p{float(b[corner & 1 ? 3 : 0]), float(b[corner & 2 ? 4 : 1]), float(b[corner & 4 ? 5 : 2])};
            const Vector q = x.m * p;
            out.expand(Vector{float(q.x + x.offs[0]), float(q.y + x.offs[1]), float(q.z + x.offs[2])});
        }
    }
}

bool AlembicVoxel::makeReferenceChannel(MeshChannel& out) const
{
    // -1 marks a reader that is no instance.
    if (instanceOf == -1) return false;
    out.init(4, 1, CH_VOXEL_REFERENCE, 0, CHF_WHOLE, true);
    std::memcpy(out.data, &instanceOf, 4);
    return true;
}

bool AlembicVoxel::makeInstanceListChannel(MeshChannel& out) const
{
    // An empty list adds no channel.
    if (instanceList.count == 0) return false;
    out.init(4, instanceList.count, CH_INSTANCE_LIST, 0, CHF_WHOLE, true);
    std::memcpy(out.data, instanceList.data, size_t(instanceList.count) * 4);
    return true;
}

bool AlembicVoxel::makeVelocityMapChannel(MeshChannel& out, const MeshChannel& velocities) const
{
    if (!hasVelocities) return false;
    // Only the three velocity channel ids get a map channel.
    if (velocities.id != CH_VELOCITIES && velocities.id != CH_HAIR_VELOCITIES &&
        velocities.id != CH_PARTICLE_VELOCITIES)
        return false;
    // The index is file-wide, so this reader's channel id matches the id other readers use for the
    // same set.
    const int index = owner->findColorSetIndex("velocity");
    if (index < 0) return false;
    // The flags without CHF_OWNS_DATA, and a false last argument, leave the data with the velocity
    // channel. That channel must therefore outlive this one.
    out.init(velocities.elementSize, velocities.numElements, uint16_t(CH_MAP_VERTICES + index),
             velocities.depId, velocities.flags & ~uint32_t(CHF_OWNS_DATA), false);
    out.data = velocities.data;
    return true;
}

void noteMisfit(ErrorChain* leftOut, const char* what, const char* name, int64_t count, const char* unit,
                const char* units, const char* places, const char* outcome)
{
    // The singular unit is used only for a count of exactly 1.
    if (leftOut)
        addError(*leftOut, nullptr, 0, "%s \"%s\" holds %lld %s, not one for each of %s: %s", what, name,
                 static_cast<long long>(count), count == 1 ? unit : units, places, outcome);
}

void noteLeftOut(ErrorChain* leftOut, const char* what, const char* name, int count, int points)
{
    // The temporary string lives to the end of the full expression, so its c_str stays valid for
    // the whole noteMisfit call.
    noteMisfit(leftOut, what, name, count, "value", "values", ("the " + std::to_string(points) + " points").c_str(),
               "left out");
}

int AlembicVoxel::colorSetChannelId(int set) const
{
    const CharString name = getColorSetName(set);
    // A name without text maps to no channel.
    if (!name.cStr()) return -1;
    // With velocities, "velocity" is the pseudo set that makeVelocityMapChannel builds.
    if (hasVelocities && std::strcmp(name.cStr(), "velocity") == 0) return -1;
    const int index = owner->findColorSetIndex(name.cStr());
    return index < 0 ? -1 : CH_MAP_VERTICES + index;
}

bool AlembicVoxel::readColorSetChannel(MeshChannel& out, const PropertyCompound& params, double t, int set,
                                       ArrayProperty* indexOut, ErrorChain* leftOut) const
{
    if (!params.valid()) return false;
    const uint32_t kind = getFlags();
    // Particle sets are flagged per particle; mesh and hair sets per vertex.
    const uint32_t elementFlags = (kind & VF_PARTICLES) ? uint32_t(CHF_PER_PARTICLE) : uint32_t(CHF_PER_VERTEX);
    // Per point, hair sets follow the strands as the hair points do (the cut
    // carries them into every piece with their strands); mesh sets get the
    // triangles they follow from the caller, particle sets follow nothing.
    const uint16_t depId = (kind & VF_HAIR) ? uint16_t(CH_HAIR_STRANDS) : uint16_t(0);
    // Hair and particle sets run over the points of the build; a mesh set
    // may run over points or corners (its faces come with it).
    const bool perPoint = (kind & (VF_HAIR | VF_PARTICLES)) != 0;
    const int channelId = colorSetChannelId(set);
    if (channelId < 0) return false;
    const uint16_t id = uint16_t(channelId);

    if (set < colorSetNames.count) {
        SharedRef<VectorSampler> values;
        ErrorChain unreadable;
        // A parameter that is not of the vector kind counts as absent; any other read error throws
        // from throwIfUnreadable.
        if (!sampleVectorParam(t, params, colorSetNames[set], false, values, indexOut, &unreadable)) {
            throwIfUnreadable(unreadable);
            return false;
        }
        const int count = values->size();
        if (count <= 0) return false;
        // A mesh set keeps any positive count, since it may run over corners.
        if (perPoint && count != numVertices) {
            noteLeftOut(leftOut, "colour set", colorSetNames[set].cStr(), count, numVertices);
            return false;
        }
        out.init(12, count, id, depId, elementFlags, true);
        Vector* v = static_cast<Vector*>(out.data);
        for (int i = 0; i < count; ++i)
            v[i] = values->get(i);
        return true;
    }

    // A mesh places each scalar through its own indices (AlembicMesh::readColorSet).
    int first = 0, k = 0;
    // Mesh readers get false here, because they pack scalar groups through their own indices.
    if (!perPoint || !getScalarTriple(set, &first, &k) || k <= 0) return false;
    SharedRef<ScalarSampler> used[3];
    bool any = false;
    for (int c = 0; c < k; ++c) {
        SharedRef<ScalarSampler> s;
        ErrorChain unreadable;
        if (!sampleScalarParam(t, params, scalarSetNames[first + c], false, s, nullptr, &unreadable)) {
            throwIfUnreadable(unreadable);
            continue;
        }
        const int n = s->size();
        // A scalar that is empty, unreadable or of another count is skipped, but the group can
        // still be built from the others.
        if (n <= 0) continue;
        if (n != numVertices) {
            noteLeftOut(leftOut, "parameter", scalarSetNames[first + c].cStr(), n, numVertices);
            continue;
        }
        used[c] = std::move(s);
        any = true;
    }
    if (!any || numVertices <= 0) return false;
    const int count = numVertices;
    out.init(12, count, id, depId, elementFlags, true);
    float* v = static_cast<float*>(out.data);
    // Zeroing first leaves each skipped scalar's component at 0. If b of a group (a, b) has the
    // wrong count, every element is (a, 0, 0).
    std::memset(v, 0, size_t(count) * 12);
    for (int c = 0; c < k; ++c) {
        if (!used[c]) continue;
        for (int i = 0; i < count; ++i)
            v[3 * i + c] = used[c]->get(i);
    }
    return true;
}

void AlembicVoxel::collectUvSetNames(const PropertyCompound& compound)
{
    if (!compound.valid()) return;
    for (size_t i = 0; i < compound.numProperties(); ++i) {
        const std::string& name = compound.info(i).name;
        // compare(0, 2, "uv") compares a shorter name whole, so "u" does not match.
        if (name.compare(0, 2, "uv") == 0) uvSetNames.append(CharString(name.c_str()));
    }
    // The bounds are inclusive, so the last index is count - 1.
    if (uvSetNames.count > 1) sortStrings(uvSetNames.data, 0, uvSetNames.count - 1);
}

void AlembicVoxel::collectColorSetNames(const PropertyCompound& compound)
{
    if (compound.valid()) {
        for (size_t i = 0; i < compound.numProperties(); ++i) {
            const PropertyInfo& header = compound.info(i);
            if (isVectorParam(header))
                colorSetNames.append(CharString(header.name.c_str()));
            else if (isScalarParam(header))
                scalarSetNames.append(CharString(header.name.c_str()));
        }
    }
    // Appended after the real vector sets, so "velocity" is counted by getNumColorSets and gets
    // the last vector index.
    if (hasVelocities) colorSetNames.append(CharString("velocity"));
}

void AlembicVoxel::addPointColorSets(ChannelList& list, const PropertyCompound& params, double t,
                                     ErrorChain& leftOut) const
{
    // Every set first takes a new channel, which is dropped again when it stays unfilled. The list
    // keeps only filled channels, in set order.
    for (int j = 0; j < getNumColorSets(); ++j)
        if (!readColorSetChannel(list.add(), params, t, j, nullptr, &leftOut)) list.dropLast();
}

void AlembicVoxel::keepLeftOutNote(ErrorChain& leftOut)
{
    // Only the first build that left something out is kept; later notes are dropped.
    if (leftOut && !leftOutNote) leftOutNote = std::move(leftOut);
}

MeshVoxel* AlembicVoxel::finishVoxel(std::unique_ptr<MeshVoxel> voxel) const
{
    // After this the caller owns the voxel; the unique_ptr gives it up only on return.
    voxel->sortChannels();
    setGeometryFactory(voxel.get(), owner->getRenderContext());
    return voxel.release();
}

} // namespace ZkUtils
