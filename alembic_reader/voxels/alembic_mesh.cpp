// The mesh reader of poly meshes and subdivision surfaces.
#include "alembic_reader/voxels/alembic_mesh.h"

#include <cstring>

#include "alembic_reader/sampling/samplers.h"
#include "alembic_reader/voxels/alembic_meshfile.h"
#include "alembic_reader/voxels/channel_list.h"
#include "alembic_reader/voxels/fan_triangulate.h"
#include "foundation/error.h"
#include "meshfile/renderdata.h"

namespace ZkUtils {
namespace {

void swapCorners(MeshChannel& faces)
{
    int32_t* f = static_cast<int32_t*>(faces.data);
    for (int i = 0; i < faces.numElements; ++i)
        std::swap(f[3 * i], f[3 * i + 2]);
}

uint64_t schemaSampleCount(const PolyMeshSchema& s) { return s.positions().numSamples(); }
uint64_t schemaSampleCount(const SubDSchema& s) { return s.numSamples(); }

// Subdivides a built voxel in place. A voxel the subdivider refuses (a
// damaged mesh, a failed task) stays as it was read: the caller still gets
// the unrefined mesh rather than nothing.
void subdivideVoxel(MeshVoxel& voxel, const VoxelSubdivSettings& settings, ThreadManager* threads)
{
    ErrorChain refused = MeshVoxel::subdivide(voxel, settings, threads);
    (void)refused;
}

} // namespace

template <class Schema>
AlembicMesh<Schema>::AlembicMesh(AlembicMeshFile* file, const Schema& s) : AlembicVoxel(file), schema(s)
{
    staticGeometry = schemaSampleCount(schema) < 2 ? 1 : 0;
    homogeneousTopology = schema.topologyVariance() == TopologyVariance::Homogeneous;
    for (const std::string& name : schema.faceSetNames())
        faceSetNames.append(CharString(name.c_str()));
    hasVelocities = schema.velocities().valid() ? 1 : 0;
    collectColorSetNames(schema.arbGeomParams());
    collectUvSetNames(schema.properties());
}

template <class Schema>
AlembicMesh<Schema>::~AlembicMesh() = default;

template <class Schema>
CharString AlembicMesh<Schema>::getFaceSetName(int i) const
{
    return i >= 0 && i < faceSetNames.count ? faceSetNames[i] : CharString();
}

template <class Schema>
uint64_t AlembicMesh<Schema>::floorSampleIndex(double t) const
{
    int64_t floorIndex = 0, ceilIndex = 0;
    findSampleInterval(t, schema.timing(), schemaSampleCount(schema), floorIndex, ceilIndex);
    return uint64_t(floorIndex);
}

template <class Schema>
int AlembicMesh<Schema>::getPrimitiveCount(double t) const
{
    MeshTopologySample topo;
    if (schema.readTopology(floorSampleIndex(t), topo).isError()) return 0;
    return topo.numTriangles;
}

template <class Schema>
void AlembicMesh<Schema>::getBBox(StaticBox& out, double t, float dt) const
{
    out = StaticBox();
    SampleView bounds;
    if (schema.selfBounds().readSample(floorSampleIndex(t), bounds).isError() || bounds.valueCount() < 6) return;
    double b[6];
    for (int i = 0; i < 6; ++i)
        b[i] = bounds.value<double>(uint64_t(i));
    expandByLocalBox(out, b, t, dt);
}

template <class Schema>
bool AlembicMesh<Schema>::wantsSubdivision() const
{
    const AlembicFileOptions& o = owner->getOptions();
    if (o.subdivision.level <= 0) return false;
    return std::is_same<Schema, SubDSchema>::value || o.subdivisionEnable != 0;
}

template <class Schema>
bool AlembicMesh<Schema>::readVertices(MeshChannel& out, double t)
{
    AbcVectorSampler<P3fTPTraits> positions;
    if (positions.init(t, schema.positions(), homogeneousTopology).isError()) return false;
    numVertices = positions.size();
    if (numVertices <= 0) return false;
    out.init(12, numVertices, CH_VERTICES, CH_FACES, CHF_PER_VERTEX, true);
    Vector* v = static_cast<Vector*>(out.data);
    for (int i = 0; i < numVertices; ++i)
        v[i] = positions.get(i);
    return true;
}

template <class Schema>
bool AlembicMesh<Schema>::readFaces(MeshChannel& out, const MeshTopologySample& topo)
{
    if (topo.faceIndices.elementCount() == 0) return false;
    Table<int32_t> triangles(-1);
    std::vector<int32_t> corners(size_t(topo.faceIndices.elementCount()));
    topo.faceIndices.copyValues(corners.data());
    std::vector<int32_t> counts(size_t(topo.numFaces));
    topo.faceCounts.copyValues(counts.data());
    if (!fanTriangulate(corners.data(), int64_t(corners.size()), counts.data(), int64_t(counts.size()), triangles))
        return false;
    if (!checkCorners(triangles.data, triangles.count, numVertices)) return false;
    numTriangles = triangles.count / 3;
    out.init(12, numTriangles, CH_FACES, 0, CHF_FACE_INDICES, true);
    if (triangles.count) std::memcpy(out.data, triangles.data, size_t(triangles.count) * 4);
    return true;
}

template <class Schema>
void AlembicMesh<Schema>::readFaceInfo(MeshChannel& out, uint64_t sampleIndex, const MeshTopologySample& topo)
{
    std::vector<int32_t> counts(size_t(topo.numFaces));
    topo.faceCounts.copyValues(counts.data());

    // Material ids stored with the mesh, used when there is one per polygon.
    std::vector<int32_t> materialIds;
    const PropertyInfo* info = schema.properties().find(".materialids");
    ArrayProperty ids;
    if (info && info->kind == PropertyKind::Array && info->pod == PodType::Int32 && info->extent == 1 &&
        info->interpretation().empty() && !schema.properties().array(".materialids", ids).isError()) {
        SampleView sample;
        if (!ids.readSample(sampleIndex, sample).isError() && sample.elementCount() == uint64_t(topo.numFaces)) {
            materialIds.resize(size_t(topo.numFaces));
            sample.copyValues(materialIds.data());
        }
    }

    out.init(12, numTriangles, CH_FACE_INFO, 0, CHF_PER_FACE, true);
    FaceInfo* faceInfo = static_cast<FaceInfo*>(out.data);
    Table<int> firstTriangle(-1);
    fillFaceInfo(faceInfo, numTriangles, counts.data(), int64_t(counts.size()),
                 materialIds.empty() ? nullptr : materialIds.data(), firstMaterialId, &firstTriangle);

    // Face sets as materials: set k gives its polygons firstMaterialId + k.
    if (!owner->getOptions().splitByFaceSets || faceSetNames.count == 0 || !materialIds.empty()) return;
    for (int k = 0; k < faceSetNames.count; ++k) {
        FaceSetSchema faceSet;
        if (schema.faceSet(faceSetNames[k].cStr(), faceSet).isError()) continue;
        SampleView members;
        if (faceSet.readFaces(sampleIndex, topo.numFaces, members).isError()) continue;
        std::vector<int32_t> polygons(size_t(members.elementCount()));
        members.copyValues(polygons.data());
        assignPolygonMaterial(faceInfo, numTriangles, counts.data(), firstTriangle, polygons.data(),
                              int64_t(polygons.size()), firstMaterialId + k);
    }
}

template <class Schema>
MeshVoxel* AlembicMesh<Schema>::readVoxel(int voxelIndex, double t, float dt)
{
    ChannelList list;
    makeTransformChannel(list.add(), t, dt);
    if (instanceOf != -1) {
        // An instance voxel names its source and holds nothing else.
        makeReferenceChannel(list.add());
    } else {
        if (!makeInstanceListChannel(list.add())) list.dropLast();

        const uint64_t sampleIndex = floorSampleIndex(t);
        MeshTopologySample topo;
        if (schema.readTopology(sampleIndex, topo).isError() || topo.numFaces <= 0) return nullptr;
        numFaceVertices = topo.numFaceVertices;
        if (!readVertices(list.add(), t)) return nullptr;
        if (!readFaces(list.add(), topo)) return nullptr;
        if (owner->getOptions().flipFlags & AlembicFileOptions::kFlipWinding)
            swapCorners(list.channels[list.channels.count - 1]);
        readFaceInfo(list.add(), sampleIndex, topo);
    }
    const bool subdivide = instanceOf == -1 && !owner->getOptions().buildingPreview && wantsSubdivision();
    std::unique_ptr<MeshVoxel> voxel(list.makeVoxel(voxelIndex));
    if (subdivide) subdivideVoxel(*voxel, owner->getOptions().subdivision, owner->getThreadManager());
    voxel->sortChannels();
    setGeometryFactory(voxel.get(), owner->getRenderContext());
    return voxel.release();
}

template class AlembicMesh<PolyMeshSchema>;
template class AlembicMesh<SubDSchema>;

} // namespace ZkUtils
