// Joining all voxels of one kind into a single world-space voxel (see
// voxel_merge.h).
//
// Each merged channel is gathered in a growable byte store ("slot"): before a
// voxel's channel is appended, its slot is padded with zero bytes to the
// elements of the voxels before it, so a voxel that lacks a channel leaves
// zeros for its elements. Transforms and index offsets are applied to the
// bytes just appended to the slot, never to the source's arrays.
#include "meshfile/cutting/voxel_merge.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

#include "foundation/threads/progress.h"
#include "meshfile/format/objectinfo.h"
#include "meshfile/voxels/voxel_errors.h"

using ZkUtils::StaticBox;
using ZkUtils::Vector;

namespace {

// How a slot's channel is sized at the end.
enum SlotRole {
    ROLE_PER_ELEMENT,   // per face, strand or particle: elements x level factor
    ROLE_FACE_INDICES,  // triangles x level factor
    ROLE_STRAND_COUNTS, // strands
    ROLE_FACE_VERTEX,   // vertices of the face channel named by depId
    ROLE_STRAND_POINT,  // hair points
    ROLE_SHARPNESS      // crease edges, corners and their weights: as gathered
};

struct Slot {
    MeshChannel header;  // element size, id, depId, flags of the first channel of this id
    SlotRole role = ROLE_PER_ELEMENT;
    bool bad = false;    // grew beyond what a channel can hold; left out
    int voxels = 0;      // voxels that gave this channel
    int lastVoxel = -1;
    std::vector<uint8_t> bytes;

    int64_t elements() const { return int64_t(bytes.size()) / header.elementSize; }
    // Zero bytes up to `count` elements (nothing when it holds as many).
    void padTo(int64_t count)
    {
        const int64_t want = count * header.elementSize;
        if (want > int64_t(INT_MAX)) {
            bad = true;
            return;
        }
        if (int64_t(bytes.size()) < want) bytes.resize(size_t(want), 0);
    }
    // Appends the first `count` elements of ch; returns the byte offset of
    // what was appended.
    size_t append(const MeshChannel& ch, int64_t count)
    {
        const size_t at = bytes.size();
        const int64_t n = count * header.elementSize;
        if (int64_t(at) + n > int64_t(INT_MAX)) {
            bad = true;
            return at;
        }
        const uint8_t* src = static_cast<const uint8_t*>(ch.data);
        bytes.insert(bytes.end(), src, src + n);
        return at;
    }
};

// Channels that the merge gathers on their own.
constexpr uint32_t kOwnLayouts =
    CHF_FACE_INDICES | CHF_PER_FACE | CHF_PER_STRAND | CHF_STRAND_COUNTS | CHF_PER_PARTICLE;

// 4^level for channels that hold sub-triangles of a level (1 otherwise).
int64_t levelFactor(const MeshChannel& ch)
{
    if (!(ch.flags & (CHF_PER_FACE | CHF_FACE_INDICES))) return 1;
    return int64_t(1) << (2 * ((ch.flags >> 26) & 0xf));
}

// A channel whose bytes can be read: it has data and a positive element size.
bool usable(const MeshChannel& ch)
{
    return ch.elementSize > 0 && ch.numElements >= 0 && (ch.data || ch.numElements == 0);
}

bool isLevelMapFaces(int id, int* map)
{
    // 30000 + 64 * (10 + k) + L, k < 100, 1 <= L < 64
    if (id < 30640 || id > CH_LEVEL_LAST) return false;
    const int rel = id - 30640;
    if (rel % 64 == 0) return false;
    *map = rel / 64;
    return *map < 100;
}

bool isLevelChannel(int id) { return id > CH_LEVEL_BASE && id <= CH_LEVEL_LAST; }

enum VectorKind { VEC_NONE, VEC_POINT, VEC_DIRECTION, VEC_NORMAL };

VectorKind vectorKind(int id, uint32_t mask)
{
    if (mask & VF_MESH) {
        if (id == CH_VERTICES || (id > CH_LEVEL_BASE && id < CH_LEVEL_BASE + 64)) return VEC_POINT;
        if (id == CH_VELOCITIES) return VEC_DIRECTION;
        if (id == CH_NORMALS || (id > CH_LEVEL_BASE + 128 && id < CH_LEVEL_BASE + 192)) return VEC_NORMAL;
    } else if (mask & VF_HAIR) {
        if (id == CH_HAIR_VERTICES) return VEC_POINT;
        if (id == CH_HAIR_VELOCITIES) return VEC_DIRECTION;
    } else if (mask & VF_PARTICLES) {
        if (id == CH_PARTICLE_POSITIONS) return VEC_POINT;
        if (id == CH_PARTICLE_VELOCITIES) return VEC_DIRECTION;
    }
    return VEC_NONE;
}

struct VoxelTransform {
    bool active = false;
    Matrix m;
    Matrix normal;  // cofactors of m
    Vector offs;

    void set(const TransformKey& key)
    {
        active = true;
        m = key.m;
        offs = Vector(float(key.offs[0]), float(key.offs[1]), float(key.offs[2]));
        const double a0[3] = {key.m.a.x, key.m.a.y, key.m.a.z};
        const double a1[3] = {key.m.b.x, key.m.b.y, key.m.b.z};
        const double a2[3] = {key.m.c.x, key.m.c.y, key.m.c.z};
        auto crossD = [](const double* u, const double* v) {
            return Vector(float(u[1] * v[2] - u[2] * v[1]), float(u[2] * v[0] - u[0] * v[2]),
                          float(u[0] * v[1] - u[1] * v[0]));
        };
        normal = Matrix(crossD(a1, a2), crossD(a2, a0), crossD(a0, a1));
    }

    void apply(Slot& slot, size_t at, int64_t count, VectorKind kind) const
    {
        if (!active || kind == VEC_NONE || slot.header.elementSize != 12) return;
        Vector* v = reinterpret_cast<Vector*>(slot.bytes.data() + at);
        for (int64_t i = 0; i < count; ++i) {
            Vector p;
            std::memcpy(&p, &v[i], sizeof(p));
            if (kind == VEC_POINT)
                p = m * p + offs;
            else if (kind == VEC_DIRECTION)
                p = m * p;
            else
                p = normal * p;
            std::memcpy(&v[i], &p, sizeof(p));
        }
    }
};

// Adds `offset` to each of the `count` indices appended at `at`.
void offsetIndices(Slot& slot, size_t at, int64_t count, int offset)
{
    if (offset == 0) return;
    int* idx = reinterpret_cast<int*>(slot.bytes.data() + at);
    for (int64_t i = 0; i < count; ++i) {
        int v;
        std::memcpy(&v, &idx[i], sizeof(v));
        v += offset;
        std::memcpy(&idx[i], &v, sizeof(v));
    }
}

int channelCount(const MeshVoxel* voxel, int id)
{
    const MeshChannel* ch = voxel->getChannel(id);
    return ch && usable(*ch) ? ch->numElements : 0;
}

const char* kindWord(uint32_t mask)
{
    if (mask & VF_MESH) return "mesh";
    if (mask & VF_HAIR) return "hair";
    return "particle";
}

} // namespace

VoxelMerge::VoxelMerge(ZkUtils::MeshInterface* src, ZkUtils::ProgressCallback* prog)
    : source(src), progress(prog)
{
}

VoxelMerge::~VoxelMerge() { clear(); }

void VoxelMerge::clear()
{
    for (int i = 0; i < merged.count; ++i) delete merged.data[i];
    merged.setCount(0);
}

int VoxelMerge::getNumVoxels() { return merged.count; }

StaticBox& VoxelMerge::getVoxelBBox(StaticBox& out, int index)
{
    out = index >= 0 && index < merged.count ? merged.data[index]->box : StaticBox();
    return out;
}

uint32_t VoxelMerge::getVoxelFlags(int index)
{
    return index >= 0 && index < merged.count ? merged.data[index]->flags : 0;
}

MeshVoxel* VoxelMerge::getVoxel(int index, uint64_t* memUsage)
{
    if (memUsage) *memUsage = 0;
    return index >= 0 && index < merged.count ? &merged.data[index]->voxel : nullptr;
}

void VoxelMerge::releaseVoxel(MeshVoxel* voxel, uint64_t* freedMem)
{
    ZkUtils::releaseOwnedVoxel(voxel, freedMem);
}

void VoxelMerge::merge(uint32_t mask)
{
    // Only the first kind named by the mask is merged.
    const uint32_t kind = (mask & VF_MESH) ? VF_MESH : (mask & VF_HAIR) ? VF_HAIR : VF_PARTICLES;
    StaticBox box;
    std::map<int, Slot> slots;
    std::map<int, int64_t> vertexBase;  // per face channel id: its vertices so far
    int64_t c = 0;                      // triangles, strands or particles so far
    int64_t p = 0;                      // hair points so far

    const int V = source ? source->getNumVoxels() : 0;
    if (progress) {
        char step[64];
        std::snprintf(step, sizeof(step), "Merging %s voxels", kindWord(kind));
        progress->setStepName(step);
        progress->setTotal(V);
        progress->startProgress();
    }

    int currentVoxel = -1;
    int mergedVoxels = 0;
    auto slotFor = [&](const MeshChannel& ch, SlotRole role) -> Slot* {
        auto it = slots.find(ch.id);
        if (it == slots.end()) {
            Slot s;
            s.header.init(ch.elementSize, 0, ch.id, ch.depId,
                          ch.flags & ~uint32_t(CHF_OWNS_DATA | CHF_COMPRESSED), false);
            s.role = role;
            it = slots.emplace(int(ch.id), std::move(s)).first;
        }
        Slot* s = &it->second;
        // A channel whose element size differs from the first of its id
        // cannot be joined to it.
        if (s->header.elementSize != ch.elementSize || s->role != role) return nullptr;
        if (s->lastVoxel != currentVoxel) {
            s->lastVoxel = currentVoxel;
            ++s->voxels;
        }
        return s;
    };

    for (int i = 0; i < V; ++i) {
        if (!(source->getVoxelFlags(i) & mask)) continue;
        MeshVoxel* voxel = source->getVoxel(i, nullptr);
        ErrorChain why = ZkUtils::voxelErrorOf(source, i);
        if (why) {
            if (!error) addError(error, why, "VoxelMerge", -1, "Cannot read voxel %d", i);
            if (voxel) source->releaseVoxel(voxel, nullptr);
            continue;
        }
        if (!voxel) continue;
        currentVoxel = i;
        ++mergedVoxels;

        VoxelTransform xf;
        TransformKey key;
        if (voxel->getTransform(key, 0.0f)) xf.set(key);
        StaticBox vb;
        box.expand(source->getVoxelBBox(vb, i));

        int64_t n = 0, q = 0;
        if (kind == VF_MESH) {
            n = channelCount(voxel, CH_FACES);
        } else if (kind == VF_HAIR) {
            n = channelCount(voxel, CH_HAIR_STRANDS);
            q = channelCount(voxel, CH_HAIR_VERTICES);
        } else {
            n = channelCount(voxel, CH_PARTICLE_POSITIONS);
        }

        // Vertices of each face channel before this voxel, and this voxel's.
        std::map<int, int64_t> baseBefore = vertexBase;
        std::map<int, int64_t> voxelVertices;

        // Appends count elements of ch to its slot, taken into world space.
        auto appendMoved = [&](Slot& s, const MeshChannel& ch, int64_t count) {
            const size_t at = s.append(ch, count);
            if (!s.bad) xf.apply(s, at, count, vectorKind(ch.id, kind));
        };
        // Each per-vertex channel of this voxel that depends on owner, with its slot.
        auto forDependents = [&](const MeshChannel& owner, SlotRole role, auto&& fn) {
            for (int di = 0; di < voxel->numChannels; ++di) {
                const MeshChannel& d = voxel->channels[di];
                if (!(d.flags & CHF_PER_VERTEX) || (d.flags & kOwnLayouts) || d.depId != owner.id ||
                    !usable(d))
                    continue;
                if (Slot* ds = slotFor(d, role)) fn(d, *ds);
            }
        };

        for (int ci = 0; ci < voxel->numChannels; ++ci) {
            const MeshChannel& ch = voxel->channels[ci];
            if (!(ch.flags & kOwnLayouts) || !usable(ch)) continue;

            if (ch.flags & (CHF_PER_FACE | CHF_PER_STRAND | CHF_PER_PARTICLE)) {
                Slot* s = slotFor(ch, ROLE_PER_ELEMENT);
                if (!s) continue;
                const int64_t f = levelFactor(ch);
                s->padTo(c * f);
                appendMoved(*s, ch, std::min<int64_t>(ch.numElements, n * f));
            } else if (ch.flags & CHF_FACE_INDICES) {
                if (ch.elementSize != 12) continue;
                Slot* s = slotFor(ch, ROLE_FACE_INDICES);
                if (!s) continue;
                const int64_t f = levelFactor(ch);
                s->padTo(c * f);

                // Level map faces index the vertices of their map.
                int map = 0;
                const int base = int(isLevelMapFaces(ch.id, &map) ? baseBefore[CH_MAP_FACES + map]
                                                                  : baseBefore[ch.id]);
                int64_t used = 0;
                forDependents(ch, ROLE_FACE_VERTEX, [&](const MeshChannel& d, Slot& ds) {
                    ds.padTo(base);
                    appendMoved(ds, d, d.numElements);
                    used = std::max<int64_t>(used, d.numElements);
                });
                voxelVertices[ch.id] = std::max(voxelVertices[ch.id], used);

                const int64_t count = std::min<int64_t>(ch.numElements, n * f);
                const size_t at = s->append(ch, count);
                if (!s->bad) offsetIndices(*s, at, count * 3, base);
            } else {  // CHF_STRAND_COUNTS
                Slot* s = slotFor(ch, ROLE_STRAND_COUNTS);
                if (!s) continue;
                s->padTo(c);
                s->append(ch, std::min<int64_t>(ch.numElements, n));
                forDependents(ch, ROLE_STRAND_POINT, [&](const MeshChannel& d, Slot& ds) {
                    ds.padTo(p);
                    appendMoved(ds, d, std::min<int64_t>(d.numElements, q));
                });
            }
        }

        if (kind == VF_MESH) {
            // Crease edges and corners name vertices of channel 0: raised by
            // the vertices before this voxel. A pair of channels whose counts
            // do not match, or that names a vertex the voxel lacks, is left
            // out for this voxel.
            const int64_t base = baseBefore[CH_FACES];
            const int64_t own = voxelVertices[CH_FACES];
            auto appendSharpness = [&](int indexId, int weightId, int perWeight) {
                const MeshChannel* idx = voxel->getChannel(indexId);
                const MeshChannel* w = voxel->getChannel(weightId);
                if (!idx || !w || !usable(*idx) || !usable(*w) || idx->elementSize != 4 || w->elementSize != 4 ||
                    int64_t(idx->numElements) != int64_t(w->numElements) * perWeight)
                    return;
                const int* v = static_cast<const int*>(idx->data);
                for (int k = 0; k < idx->numElements; ++k)
                    if (v[k] < 0 || v[k] >= own) return;
                Slot* si = slotFor(*idx, ROLE_SHARPNESS);
                Slot* sw = slotFor(*w, ROLE_SHARPNESS);
                if (!si || !sw) return;
                const size_t at = si->append(*idx, idx->numElements);
                if (!si->bad) offsetIndices(*si, at, idx->numElements, int(base));
                sw->append(*w, w->numElements);
            };
            appendSharpness(CH_CREASE_EDGES, CH_CREASE_WEIGHTS, 2);
            appendSharpness(CH_CORNER_VERTICES, CH_CORNER_WEIGHTS, 1);
        }
        for (const auto& fv : voxelVertices) vertexBase[fv.first] = baseBefore[fv.first] + fv.second;
        source->releaseVoxel(voxel, nullptr);
        p += q;
        c += n;
        if (progress) progress->setProgress(i);
    }

    if (!slots.empty()) {
        MergedVoxel* record = new MergedVoxel;
        record->box = box;
        record->flags = mask;
        // Multiresolution levels stand only when every voxel has them: zero
        // sub-triangles in place of a voxel's missing level would be taken
        // for geometry. Otherwise the merged mesh has no levels.
        bool levelsComplete = true;
        for (const auto& entry : slots)
            if (isLevelChannel(entry.first) && entry.second.voxels != mergedVoxels) levelsComplete = false;
        if (!levelsComplete) {
            for (auto& entry : slots)
                if (isLevelChannel(entry.first)) entry.second.bad = true;
            auto v0 = slots.find(CH_VERTICES);
            if (v0 != slots.end()) v0->second.header.flags &= (1u << 26) - 1;
        }
        // Every channel ends at the elements of the whole merge.
        int kept = 0;
        for (auto& entry : slots) {
            Slot& s = entry.second;
            if (s.bad) continue;
            switch (s.role) {
            case ROLE_PER_ELEMENT:
            case ROLE_FACE_INDICES:
                s.padTo(c * levelFactor(s.header));
                break;
            case ROLE_STRAND_COUNTS:
                s.padTo(c);
                break;
            case ROLE_FACE_VERTEX:
                s.padTo(vertexBase[s.header.depId]);
                break;
            case ROLE_STRAND_POINT:
                s.padTo(p);
                break;
            case ROLE_SHARPNESS:
                break;
            }
            if (!s.bad) ++kept;
        }
        MeshChannel* channels = new MeshChannel[size_t(kept > 0 ? kept : 1)];
        int k = 0;
        for (auto& entry : slots) {
            Slot& s = entry.second;
            if (s.bad) continue;
            MeshChannel& out = channels[k++];
            out = s.header;
            out.numElements = int(s.elements());
            out.data = nullptr;
            out.allocData();
            if (!s.bytes.empty()) std::memcpy(out.data, s.bytes.data(), s.bytes.size());
            std::vector<uint8_t>().swap(s.bytes);
        }
        record->voxel.channels = channels;
        record->voxel.numChannels = kept;
        record->voxel.sortChannels();
        merged.append(record);
    } else if (progress) {
        progress->info("No %s voxels found!", kindWord(kind));
    }
    if (progress) progress->endProgress();
}

void mergeObjectInfos(ObjectInfoList* list)
{
    if (!list || list->getNumObjects() < 2) return;
    const int previewVertices = list->getPreviewVertexCount();
    const int previewFaces = list->getPreviewFaceCount();
    list->clear();
    list->setPreviewVertexCount(previewVertices);
    list->setPreviewFaceCount(previewFaces);
    ObjectInfo merged(1, "merged_objects");
    merged.setPreviewFaceRange(0, previewFaces);
    list->add(merged);
}
