// The preview voxel of an Alembic mesh file: thinned meshes, hair and
// particles in world space, object infos of the three kinds, sets data,
// parameter text and frame offset (see alembic_preview.h).
#include "alembic_reader/voxels/alembic_preview.h"

#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "alembic_reader/voxels/alembic_meshfile.h"
#include "alembic_reader/voxels/channel_list.h"
#include "meshfile/format/objectinfo.h"

namespace ZkUtils {
namespace {

// Largest element count of a channel.
constexpr int64_t kMaxElements = INT_MAX;

// Sets the file's preview option for one build and clears it on every way out.
class ReducedBuilds {
public:
    explicit ReducedBuilds(int& flag) : flag_(flag) { flag_ = 1; }
    ~ReducedBuilds() { flag_ = 0; }
    ReducedBuilds(const ReducedBuilds&) = delete;
    ReducedBuilds& operator=(const ReducedBuilds&) = delete;

private:
    int& flag_;
};

Vector toWorld(const TransformKey& x, const Vector& p)
{
    return x.m * p + Vector{float(x.offs[0]), float(x.offs[1]), float(x.offs[2])};
}

TransformKey identityKey()
{
    TransformKey x;
    x.m = Matrix::identity();
    x.offs[0] = x.offs[1] = x.offs[2] = 0.0;
    return x;
}

// A channel of voxel v with the given element size, or null.
const MeshChannel* channelOf(const MeshVoxel& v, int id, int elementSize)
{
    const MeshChannel* c = v.getChannel(id);
    if (!c || c->elementSize != elementSize || c->numElements < 0 || (c->numElements > 0 && !c->data))
        return nullptr;
    return c;
}

// Budget of a kind: min(maxCount, total); 0 when nothing is to be kept.
int64_t budgetOf(int maxCount, int64_t total)
{
    if (maxCount <= 0 || total <= 0) return 0;
    return total < maxCount ? total : maxCount;
}

// A new channel of the list holding n elements copied from data.
void appendChannel(ChannelList& list, int id, int depId, uint32_t flags, int elementSize, const void* data,
                   size_t n)
{
    MeshChannel& c = list.add();
    c.init(elementSize, int(n), uint16_t(id), uint16_t(depId), flags, true);
    if (n) std::memcpy(c.data, data, n * size_t(elementSize));
}

// ObjectInfoList serialised into a new whole channel of the list.
void appendObjectInfos(ChannelList& list, int id, ObjectInfoList& infos)
{
    int size = 0;
    infos.serialize(nullptr, &size).release();
    MeshChannel& c = list.add();
    c.init(size, 1, uint16_t(id), 0, CHF_WHOLE, true);
    infos.serialize(static_cast<uint8_t*>(c.data), &size).release();
}

// One kind's pass over the readers: the object infos, and the visits of the
// visible, non-instance readers' voxels (read reduced, at the preview's time)
// followed by one visit per instance with the instance's world transform.
class PreviewPass {
public:
    // maxCount: the kind's budget option.
    PreviewPass(AlembicMeshFile& file, uint32_t kind, int maxCount, double t, float dt)
        : total(file.countPrimitives(kind, t)), budget(budgetOf(maxCount, total)), file_(file), kind_(kind), t_(t),
          dt_(dt)
    {
        const bool fullNames = file.getOptions().useFullNames != 0;
        infos.setNumVoxels(file.getNumVoxels());
        // One info per reader of the kind, in reader order; the table is
        // sized once to what it holds.
        int objects = 0;
        for (int i = 0; i < file.getNumVoxels(); ++i) {
            const AlembicVoxel* r = file.getReader(i);
            if (r && (r->getFlags() & kind)) ++objects;
        }
        infos.setNumObjects(objects);
        int next = 0;
        for (int i = 0; i < file.getNumVoxels(); ++i) {
            AlembicVoxel* r = file.getReader(i);
            if (!r || !(r->getFlags() & kind)) continue;
            const CharString name = fullNames ? r->getFullName() : r->getName();
            ObjectInfo info(r->objectId, name.cStr() ? name.cStr() : "");
            info.setVoxelRange(i, i + 1);
            infos.set(next, info);
            r->objectInfoIndex = next++;
        }
    }

    // visit(voxel, world transform, object-info index) for the source pass
    // and each instance pass of every visible reader of the kind.
    template <class Visit>
    void forEachVisit(Visit visit)
    {
        for (int i = 0; i < file_.getNumVoxels(); ++i) {
            AlembicVoxel* r = file_.getReader(i);
            if (!r) continue;
            const uint32_t flags = r->getFlags();
            if (!(flags & kind_) || (flags & (VF_HIDDEN | VF_INSTANCE))) continue;
            std::unique_ptr<MeshVoxel> voxel(readSource(*r, i));
            if (!voxel) continue;
            TransformKey x;
            if (!voxel->getTransform(x, 0.0f)) x = identityKey();
            visit(*voxel, x, r->objectInfoIndex);
            for (int k = 0; k < r->instanceList.count; ++k) {
                AlembicVoxel* inst = file_.getReader(r->instanceList[k]);
                if (!inst || !(inst->getFlags() & kind_)) continue;
                try {
                    x = inst->getWorldTransform(t_);
                } catch (...) {
                    if (isOutOfMemory(std::current_exception())) throw;
                    // A damaged transform: the previous one is used again.
                }
                visit(*voxel, x, inst->objectInfoIndex);
            }
        }
    }

    // Every k-th primitive of a voxel keeps the kind within its budget plus
    // one primitive per reader: k = ceil(total / budget).
    int64_t step() const { return (total + budget - 1) / budget; }

    const int64_t total;    // primitives of the kind at t (visible readers, instances counted)
    const int64_t budget;   // min(maxCount, total); 0: nothing is kept
    ObjectInfoList infos;

private:
    // The reader's voxel, built for the preview alone; null when it cannot be
    // built or its data is damaged. Only running out of memory goes on.
    MeshVoxel* readSource(AlembicVoxel& r, int index)
    {
        try {
            return r.readVoxel(index, t_, dt_);
        } catch (...) {
            if (isOutOfMemory(std::current_exception())) throw;
            return nullptr;
        }
    }

    AlembicMeshFile& file_;
    uint32_t kind_;
    double t_;
    float dt_;
};

} // namespace

void AlembicMeshFile::getPreviewBBox(StaticBox& out, double t, float dt) const
{
    out = StaticBox();
    for (int i = 0; i < readers.count; ++i) {
        const AlembicVoxel* r = readers[i];
        if (!(r->getFlags() & (VF_MESH | VF_HAIR | VF_PARTICLES))) continue;
        StaticBox box;
        try {
            r->getBBox(box, t, dt);
        } catch (...) {
            if (isOutOfMemory(std::current_exception())) throw;
            continue;   // a reader without a readable box adds nothing
        }
        out.expand(box);
    }
}

MeshVoxel* AlembicMeshFile::buildPreviewVoxel(int voxelIndex, double t, float dt)
{
    ScopedLock build(cache.buildLock());   // no other build meanwhile; re-entrant
    ReducedBuilds reduced(options.buildingPreview);
    ChannelList list;
    if (meshCount >= 1) buildMeshPreview(list, t, dt);
    if (hairCount >= 1) buildHairPreview(list, t, dt);
    if (particleCount >= 1) buildParticlePreview(list, t, dt);

    int size = 0;
    setsData.serialize(nullptr, &size).release();
    MeshChannel& sets = list.add();
    sets.init(size, 1, CH_SETS_DATA, 0, CHF_SETS, true);
    setsData.serialize(static_cast<uint8_t*>(sets.data), &size).release();

    if (!options.paramsText.isEmpty()) list.add().initString(CH_PARAMS_TEXT, options.paramsText.cStr());
    if (std::fabs(options.frameOffset) > 0.001f) {
        MeshChannel& offset = list.add();
        offset.init(4, 1, CH_FRAME_OFFSET, 0, CHF_WHOLE, true);
        std::memcpy(offset.data, &options.frameOffset, 4);
    }
    MeshVoxel* voxel = list.makeVoxel(voxelIndex);
    voxel->sortChannels();
    return voxel;
}

void AlembicMeshFile::buildMeshPreview(ChannelList& list, double t, float dt)
{
    PreviewPass pass(*this, VF_MESH, options.maxPreviewFaces, t, dt);
    if (pass.budget > 0) {
        const int64_t step = pass.step();
        std::vector<Vector> points;
        std::vector<int32_t> faces;
        std::vector<FaceInfo> faceInfo;
        pass.forEachVisit([&](const MeshVoxel& v, const TransformKey& x, int info) {
            const MeshChannel* verts = channelOf(v, CH_VERTICES, 12);
            const MeshChannel* tris = verts ? channelOf(v, verts->depId, 12) : nullptr;
            if (!tris) return;
            const MeshChannel* fi = channelOf(v, CH_FACE_INFO, 12);
            if (fi && fi->numElements != tris->numElements) fi = nullptr;
            const Vector* p = static_cast<const Vector*>(verts->data);
            const int32_t* f = static_cast<const int32_t*>(tris->data);
            const int nv = verts->numElements;
            const AlembicVoxel* source = getReader(v.index);
            const int materialId = source ? source->firstMaterialId : -1;
            const int begin = int(faceInfo.size());
            for (int64_t tri = 0; tri < tris->numElements; tri += step) {
                const int32_t* c = f + 3 * tri;
                if (c[0] < 0 || c[0] >= nv || c[1] < 0 || c[1] >= nv || c[2] < 0 || c[2] >= nv) continue;
                if (int64_t(points.size()) + 3 > kMaxElements) break;
                const int32_t first = int32_t(points.size());
                for (int corner = 0; corner < 3; ++corner) {
                    points.push_back(toWorld(x, p[c[corner]]));
                    faces.push_back(first + corner);
                }
                faceInfo.push_back(fi ? static_cast<const FaceInfo*>(fi->data)[tri] : FaceInfo{0, 7, materialId});
            }
            pass.infos.setPreviewFaceRange(info, begin, int(faceInfo.size()));
            pass.infos.addCounts(info, nv, tris->numElements);
        });
        if (!faceInfo.empty()) {
            appendChannel(list, CH_VERTICES, CH_FACES, CHF_PER_VERTEX, 12, points.data(), points.size());
            appendChannel(list, CH_FACES, 0, CHF_FACE_INDICES, 12, faces.data(), faceInfo.size());
            appendChannel(list, CH_FACE_INFO, 0, CHF_PER_FACE, 12, faceInfo.data(), faceInfo.size());
        }
        pass.infos.setPreviewVertexCount(int(points.size()));
        pass.infos.setPreviewFaceCount(int(faceInfo.size()));
    }
    appendObjectInfos(list, CH_OBJECT_INFOS, pass.infos);
}

void AlembicMeshFile::buildHairPreview(ChannelList& list, double t, float dt)
{
    PreviewPass pass(*this, VF_HAIR, options.maxPreviewStrands, t, dt);
    if (pass.budget > 0) {
        const int64_t step = pass.step();
        std::vector<Vector> points;
        std::vector<int32_t> strands;
        pass.forEachVisit([&](const MeshVoxel& v, const TransformKey& x, int info) {
            const MeshChannel* pts = channelOf(v, CH_HAIR_VERTICES, 12);
            const MeshChannel* counts = pts ? channelOf(v, pts->depId, 4) : nullptr;
            if (!counts) return;
            const int32_t* n = static_cast<const int32_t*>(counts->data);
            // Strand counts that do not add up to the points: the voxel is damaged.
            int64_t sum = 0;
            for (int l = 0; l < counts->numElements; ++l) {
                if (n[l] < 0) return;
                sum += n[l];
            }
            if (sum > pts->numElements) return;
            const Vector* p = static_cast<const Vector*>(pts->data);
            const int begin = int(strands.size());
            int64_t offset = 0;
            for (int l = 0; l < counts->numElements; offset += n[l], ++l) {
                if (l % step != 0) continue;
                if (int64_t(points.size()) + n[l] > kMaxElements) break;
                for (int j = 0; j < n[l]; ++j)
                    points.push_back(toWorld(x, p[offset + j]));
                strands.push_back(n[l]);
            }
            pass.infos.setPreviewFaceRange(info, begin, int(strands.size()));
            pass.infos.addCounts(info, pts->numElements, counts->numElements);
        });
        if (!strands.empty()) {
            appendChannel(list, CH_HAIR_VERTICES, CH_HAIR_STRANDS, CHF_PER_VERTEX, 12, points.data(),
                          points.size());
            appendChannel(list, CH_HAIR_STRANDS, 0, CHF_FACE_INDICES, 4, strands.data(), strands.size());
        }
        pass.infos.setPreviewVertexCount(int(points.size()));
        pass.infos.setPreviewFaceCount(int(strands.size()));
    }
    appendObjectInfos(list, CH_HAIR_OBJECT_INFOS, pass.infos);
}

void AlembicMeshFile::buildParticlePreview(ChannelList& list, double t, float dt)
{
    PreviewPass pass(*this, VF_PARTICLES, options.maxPreviewParticles, t, dt);
    if (pass.budget > 0) {
        std::vector<Vector> positions;
        std::vector<float> radii;
        // Particle g of the whole file is kept when floor(g * budget / total)
        // steps at g + 1; rest is g * budget mod total, so nothing overflows.
        int64_t rest = 0;
        const float defaultRadius = options.particleSizeScale;
        pass.forEachVisit([&](const MeshVoxel& v, const TransformKey& x, int info) {
            const MeshChannel* pos = channelOf(v, CH_PARTICLE_POSITIONS, 12);
            if (!pos) return;
            const MeshChannel* widths = channelOf(v, CH_PARTICLE_WIDTHS, 4);
            if (widths && widths->numElements != pos->numElements) widths = nullptr;
            const Vector* p = static_cast<const Vector*>(pos->data);
            const float* w = widths ? static_cast<const float*>(widths->data) : nullptr;
            const int begin = int(radii.size());
            for (int j = 0; j < pos->numElements; ++j) {
                rest += pass.budget;
                if (rest < pass.total) continue;
                rest -= pass.total;
                if (int64_t(radii.size()) >= pass.budget) continue;
                positions.push_back(toWorld(x, p[j]));
                radii.push_back(w ? w[j] : defaultRadius);
            }
            pass.infos.setPreviewFaceRange(info, begin, int(radii.size()));
            pass.infos.addCounts(info, pos->numElements, pos->numElements);
        });
        if (!radii.empty()) {
            appendChannel(list, CH_PARTICLE_POSITIONS, 0, CHF_PER_PARTICLE, 12, positions.data(), positions.size());
            appendChannel(list, CH_PARTICLE_WIDTHS, 0, CHF_PER_PARTICLE, 4, radii.data(), radii.size());
        }
        pass.infos.setPreviewVertexCount(int(radii.size()));
        pass.infos.setPreviewFaceCount(int(radii.size()));
    }
    appendObjectInfos(list, CH_PARTICLE_OBJECT_INFOS, pass.infos);
}

void AlembicPreview::getBBox(StaticBox& out, double t, float dt) const { owner->getPreviewBBox(out, t, dt); }

MeshVoxel* AlembicPreview::readVoxel(int voxelIndex, double t, float dt)
{
    return owner->buildPreviewVoxel(voxelIndex, t, dt);
}

} // namespace ZkUtils
