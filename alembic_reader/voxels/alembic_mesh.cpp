// The mesh reader of poly meshes and subdivision surfaces.
#include "alembic_reader/voxels/alembic_mesh.h"

#include <cstring>
#include <utility>
#include <vector>

#include "alembic_reader/sampling/param_sampling.h"
#include "alembic_reader/sampling/samplers.h"
#include "alembic_reader/voxels/alembic_meshfile.h"
#include "alembic_reader/voxels/channel_list.h"
#include "alembic_reader/voxels/fan_triangulate.h"
#include "alembic_reader/voxels/scalar_packing.h"
#include "alembic_reader/voxels/smooth_normals.h"
#include "alembic_reader/voxels/subd_creases.h"
#include "alembic_reader/voxels/user_attributes.h"
#include "foundation/core/error.h"
#include "meshfile/voxels/renderdata.h"

namespace ZkUtils {

namespace {

// Values and their face channel read into two new channels of the list:
// both dropped when the reader gives false, the face channel when it has no
// data. With flip the face channel's corners 0 and 2 are swapped.
template <class Read>
bool addPair(ChannelList& list, Read read, bool flip)
{
    // Both channels are added before either reference is taken, since each add may move the list's
    // storage.
    list.add();
    list.add();
    MeshChannel& values = list.channels[list.channels.count - 2];
    MeshChannel& faces = list.channels[list.channels.count - 1];
    // A failed read drops both channels, so the list keeps no half-made pair.
    if (!read(values, faces)) {
        list.dropLast();
        list.dropLast();
        return false;
    }
    // A reader that leaves the face channel empty has values that follow the geometry's triangles,
    // so only the face channel is dropped.
    if (!faces.data)
        list.dropLast();
    else if (flip)
        swapCorners(faces);
    return true;
}

// A poly mesh counts its samples by its positions, a subdivision surface by its schema.
uint64_t schemaSampleCount(const PolyMeshSchema& s) { return s.positions().numSamples(); }
uint64_t schemaSampleCount(const SubDSchema& s) { return s.numSamples(); }


// Subdivides a built voxel in place. A voxel the subdivider refuses (a
// damaged mesh, a failed task) stays as it was read: the caller still gets
// the unrefined mesh rather than nothing. Memory running out is no refusal:
// it goes on (the voxel fails, as any read that runs out of memory). What
// was refused or left out (map
// channels that could not be refined) is kept as the reader's note. A map
// on the geometry's triangles keeps one value per vertex (the spare value
// the subdivision writes after the refined ones no triangle uses), as every
// channel that follows the triangles does.
void subdivideVoxel(AlembicVoxel& reader, MeshVoxel& voxel, const VoxelSubdivSettings& settings,
                    ThreadManager* threads)
{
    ErrorChain leftOut;
    // A refusal comes back as the returned chain; map channels that could not be refined are named
    // in leftOut.
    ErrorChain refused = MeshVoxel::subdivide(voxel, settings, threads, &leftOut);
    // Only the first note is kept, and a refusal takes precedence over left-out maps.
    if (!reader.subdivisionNote) reader.subdivisionNote = refused ? refused : leftOut;
    const MeshChannel* vertices = voxel.getChannel(CH_VERTICES);
    // Without a vertices channel no map is trimmed.
    for (int i = 0; vertices && i < voxel.numChannels; ++i) {
        MeshChannel& ch = voxel.channels[i];
        // For example, with 100 refined vertices a face-following map of 101 values is cut to 100.
        if (ch.id >= CH_MAP_VERTICES && ch.id < CH_MAP_FACES && ch.depId == CH_FACES &&
            ch.numElements > vertices->numElements)
            ch.numElements = vertices->numElements;
    }
}

} // namespace

template <class Schema>
AlembicMesh<Schema>::AlembicMesh(AlembicMeshFile* file, Schema s) : AlembicVoxel(file), schema(std::move(s))
{
    // Fewer than two samples makes the mesh static, so velocities are never derived from
    // positions.
    staticGeometry = schemaSampleCount(schema) < 2 ? 1 : 0;
    homogeneousTopology = schema.topologyVariance() == TopologyVariance::Homogeneous;
    const std::vector<std::string> faceSets = schema.faceSetNames();
    // Room is reserved for every name, then the count is reset so append fills it from empty.
    faceSetNames.setCount(int(faceSets.size()), true);
    faceSetNames.count = 0;
    for (const std::string& name : faceSets)
        faceSetNames.append(CharString(name.c_str()));
    hasVelocities = schema.velocities().valid() ? 1 : 0;
    const PropertyInfo* ids = schema.properties().find(".materialids");
    // Stored ids are used only when ".materialids" is an int32 array of extent 1 with no
    // interpretation.
    storesMaterialIds = ids && ids->kind == PropertyKind::Array && ids->pod == PodType::Int32 && ids->extent == 1 &&
                        ids->interpretation().empty();
    collectColorSetNames(schema.arbGeomParams());
    collectUvSetNames(schema.properties());
}

template <class Schema>
AlembicMesh<Schema>::~AlembicMesh() = default;

template <class Schema>
CharString AlembicMesh<Schema>::getFaceSetName(int i) const
{
    // An index out of range gives an empty name.
    return i >= 0 && i < faceSetNames.count ? faceSetNames[i] : CharString();
}

template <class Schema>
uint64_t AlembicMesh<Schema>::sampleCount() const
{
    return schemaSampleCount(schema);
}

template <class Schema>
uint64_t AlembicMesh<Schema>::floorSampleIndex(double t) const
{
    int64_t floorIndex = 0, ceilIndex = 0;
    findSampleInterval(t, schema.timing(), sampleCount(), floorIndex, ceilIndex);
    return uint64_t(floorIndex);
}

template <class Schema>
int AlembicMesh<Schema>::getPrimitiveCount(double t) const
{
    MeshTopologySample topo;
    // An unreadable topology reports 0 triangles rather than failing.
    if (schema.readTopology(floorSampleIndex(t), topo).isError()) return 0;
    return topo.numTriangles;
}

template <class Schema>
bool AlembicMesh<Schema>::wantsSubdivision() const
{
    const AlembicFileOptions& o = owner->getOptions();
    // A level of 0 or less never subdivides. Otherwise subdivision surfaces always subdivide and
    // poly meshes only when enabled in the options.
    if (o.subdivision.level <= 0) return false;
    return std::is_same<Schema, SubDSchema>::value || o.subdivisionEnable != 0;
}

template <class Schema>
bool AlembicMesh<Schema>::readVertices(MeshChannel& out, double t)
{
    AbcVectorSampler<P3fTPTraits> positions;
    // Positions that cannot be read throw. With homogeneous topology they are blended around t.
    throwIfError(positions.init(t, schema.positions(), homogeneousTopology));
    // Stored for readFaces and the optional channels, which check indices and counts against it.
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
    // A topology without face indices makes no faces, and readVoxel then returns null.
    if (topo.faceIndices.elementCount() == 0) return false;
    Table<int32_t> triangles(-1);
    std::vector<int32_t> corners(size_t(topo.faceIndices.elementCount()));
    topo.faceIndices.copyValues(corners.data());
    std::vector<int32_t> counts(size_t(topo.numFaces));
    topo.faceCounts.copyValues(counts.data());
    // Each polygon of n corners fans into n - 2 triangles. For example, a quad of 4 corners gives
    // 2 triangles and 6 indices.
    if (!fanTriangulate(corners.data(), int64_t(corners.size()), counts.data(), int64_t(counts.size()), triangles))
        throw ExceptionMsg("the %d polygons make more triangles than a voxel holds", topo.numFaces);
    // When the bulk check fails, the loop names the first index outside 0 to numVertices - 1 in
    // the thrown message.
    if (!checkCorners(triangles.data, triangles.count, numVertices)) {
        for (int i = 0; i < triangles.count; ++i)
            if (triangles[i] < 0 || triangles[i] >= numVertices)
                throw ExceptionMsg("vertex index %d is past the %d points", triangles[i], numVertices);
    }
    // Stored for readFaceInfo and the optional channels, which size their per-triangle data by it.
    numTriangles = triangles.count / 3;
    out.init(12, numTriangles, CH_FACES, 0, CHF_FACE_INDICES, true);
    // Four bytes per index, three indices per triangle.
    if (triangles.count) std::memcpy(out.data, triangles.data, size_t(triangles.count) * 4);
    return true;
}

template <class Schema>
void AlembicMesh<Schema>::readFaceInfo(MeshChannel& out, uint64_t sampleIndex, const MeshTopologySample& topo)
{
    std::vector<int32_t> counts(size_t(topo.numFaces));
    topo.faceCounts.copyValues(counts.data());

    // Material ids stored with the mesh, used when there is one per polygon;
    // ids the mesh has but that cannot be read fail the build.
    std::vector<int32_t> materialIds;
    // Ids the mesh stores but that cannot be read throw. A sample whose count differs from the
    // polygon count is ignored, and the default ids are used.
    if (storesMaterialIds) {
        ArrayProperty ids;
        SampleView sample;
        throwIfError(schema.properties().array(".materialids", ids));
        throwIfError(ids.readSample(sampleIndex, sample));
        if (sample.elementCount() == uint64_t(topo.numFaces)) {
            materialIds.resize(size_t(topo.numFaces));
            sample.copyValues(materialIds.data());
        }
    }

    // One FaceInfo per triangle; firstTriangle records where each polygon's triangles begin, for
    // the face-set pass.
    out.init(12, numTriangles, CH_FACE_INFO, 0, CHF_PER_FACE, true);
    FaceInfo* faceInfo = static_cast<FaceInfo*>(out.data);
    Table<int> firstTriangle(-1);
    fillFaceInfo(faceInfo, numTriangles, counts.data(), int64_t(counts.size()),
                 materialIds.empty() ? nullptr : materialIds.data(), firstMaterialId, &firstTriangle);

    // Face sets as materials: set k gives its polygons firstMaterialId + k.
    if (!owner->getOptions().splitByFaceSets || faceSetNames.count == 0 || !materialIds.empty()) return;
    // A child that only looks like a face set, or one naming polygons the
    // mesh does not have, is left out; one whose faces cannot be read fails
    // the build.
    for (int k = 0; k < faceSetNames.count; ++k) {
        FaceSetSchema faceSet;
        const ErrorChain notOpened = schema.faceSet(faceSetNames[k].cStr(), faceSet);
        // throwIfUnreadable decides whether the failure fails the build; otherwise the set is
        // skipped.
        if (notOpened) {
            throwIfUnreadable(notOpened);
            continue;
        }
        SampleView members;
        const ErrorChain unread = faceSet.readFaces(sampleIndex, topo.numFaces, members);
        if (unread) {
            // A bad sample (for example, faces past the polygon count) skips the set; any other
            // error throws.
            if (errorCode(unread, 0) != SCHEMA_ERR_BAD_SAMPLE) throwIfError(unread);
            continue;
        }
        std::vector<int32_t> polygons(size_t(members.elementCount()));
        members.copyValues(polygons.data());
        // For example, with firstMaterialId 10 the polygons of set 2 take material 12.
        assignPolygonMaterial(faceInfo, numTriangles, counts.data(), firstTriangle, polygons.data(),
                              int64_t(polygons.size()), firstMaterialId + k);
    }
}

template <class Schema>
bool AlembicMesh<Schema>::readUvSet(MeshChannel& values, MeshChannel& faces, int set, const MeshCornerLayout& layout,
                                    double t, ErrorChain* leftOut)
{
    if (set < 0 || set >= uvSetNames.count) return false;
    SharedRef<Vector2Sampler> uvs;
    ArrayProperty indices;
    ErrorChain unreadable;
    if (!sampleGeomParam<V2fTPTraits>(t, schema.properties(), uvSetNames[set], homogeneousTopology, uvs, &indices,
                                      &unreadable)) {
        throwIfUnreadable(unreadable);
        return false;
    }
    // A set that reads but holds no values makes no channel.
    if (!uvs || uvs->size() <= 0) return false;
    const int count = uvs->size();
    // The values start with no dependency; readMapFaces decides whether they follow the triangles
    // or a face channel of their own.
    values.init(12, count, uint16_t(CH_MAP_VERTICES + set), 0, CHF_PER_VERTEX, true);
    Vector* v = static_cast<Vector*>(values.data);
    for (int i = 0; i < count; ++i) {
        const UVPair p = uvs->get(i);
        v[i] = Vector(p.u, p.v, 0.0f);
    }
    faces.id = uint16_t(CH_MAP_FACES + set);
    // Passes false where colour sets pass true for values of constant scope.
    return readMapFaces(values, faces, indices, {"UV set", uvSetNames[set].cStr()}, layout, t, false, leftOut);
}

template <class Schema>
bool AlembicMesh<Schema>::readColorSet(MeshChannel& values, MeshChannel& faces, int set,
                                       const MeshCornerLayout& layout, double t, ErrorChain* leftOut)
{
    // Set numbers past the colour sets are the scalar sets.
    if (set >= colorSetNames.count) return readScalarSet(values, faces, set, layout, t, leftOut);
    ArrayProperty indices;
    if (!readColorSetChannel(values, schema.arbGeomParams(), t, set, &indices)) return false;
    // The face channel takes the same offset from the values' id as UV sets do.
    faces.id = uint16_t(values.id + (CH_MAP_FACES - CH_MAP_VERTICES));
    // A colour of constant scope (one value) colours every corner.
    return readMapFaces(values, faces, indices, {"colour set", colorSetNames[set].cStr()}, layout, t, true, leftOut);
}

template <class Schema>
bool AlembicMesh<Schema>::readScalarSet(MeshChannel& values, MeshChannel& faces, int set,
                                        const MeshCornerLayout& layout, double t, ErrorChain* leftOut)
{
    const PropertyCompound& params = schema.arbGeomParams();
    const int id = colorSetChannelId(set);
    int first = 0, k = 0;
    // getScalarTriple gives the first name index and the count of up to three scalar parameters
    // packed into one set.
    if (!params.valid() || id < 0 || !getScalarTriple(set, &first, &k) || k <= 0) return false;
    ScalarPart parts[3];
    bool any = false, perVertex = false;
    for (int c = 0; c < k; ++c) {
        const CharString& name = scalarSetNames[first + c];
        SharedRef<ScalarSampler> s;
        ArrayProperty indices;
        ErrorChain unreadable;
        if (!sampleScalarParam(t, params, name, false, s, &indices, &unreadable)) {
            throwIfUnreadable(unreadable);
            // A part that is absent, unreadable without throwing, or empty is skipped, and the
            // other parts still pack.
            continue;
        }
        const int n = s->size();
        if (n <= 0) continue;
        ScalarPart& part = parts[c];
        // A scalar of constant scope (one value) gives every corner its value.
        part.attachment = attachMapValues(n, indices, {"parameter", name.cStr()}, layout, t, true, part.triangles,
                                          leftOut);
        // Values that fit neither the vertices nor the corners are left out (named in leftOut by
        // attachMapValues).
        if (part.attachment == MapAttachment::None) continue;
        part.values.resize(size_t(n));
        for (int i = 0; i < n; ++i)
            part.values[size_t(i)] = s->get(i);
        perVertex = perVertex || part.attachment == MapAttachment::PerVertex;
        any = true;
    }
    // When no part attached, no channel is made.
    if (!any) return false;
    // The voxel's triangles in reading order, for scalars per vertex.
    std::vector<int32_t> vertexTriangles;
    if (perVertex) {
        // Copied so a flipped winding can be undone here, giving the triangles in the order the
        // values were read.
        vertexTriangles.assign(layout.vertexTriangles, layout.vertexTriangles + 3 * size_t(layout.numTriangles));
        if (layout.windingFlipped)
            for (size_t i = 0; i < vertexTriangles.size(); i += 3)
                std::swap(vertexTriangles[i], vertexTriangles[i + 2]);
    }
    PackedScalars packed;
    packScalars(parts, k, vertexTriangles.data(), layout.numTriangles, packed);
    const int count = int(packed.values.size() / 3);
    // Packing that yields no values makes no channel.
    if (count <= 0) return false;
    values.init(12, count, uint16_t(id), 0, CHF_PER_VERTEX, true);
    std::memcpy(values.data, packed.values.data(), packed.values.size() * sizeof(float));
    faces.id = uint16_t(id + (CH_MAP_FACES - CH_MAP_VERTICES));
    // Values per vertex follow the geometry's triangles. The face channel keeps no data, so
    // addPair drops it.
    if (packed.perVertex) {
        values.depId = CH_FACES;
        return true;
    }
    faces.init(12, layout.numTriangles, faces.id, 0, CHF_FACE_INDICES, true);
    // Twelve bytes per triangle, three int32 corners.
    if (layout.numTriangles > 0) std::memcpy(faces.data, packed.triangles.data(), size_t(layout.numTriangles) * 12);
    values.depId = faces.id;
    return true;
}

template <class Schema>
bool AlembicMesh<Schema>::readUserAttributes(MeshChannel& out, double t)
{
    const std::string text = userAttributeText(schema.arbGeomParams(), t, homogeneousTopology);
    // Empty text means no user attributes, and no channel is made.
    if (text.empty()) return false;
    out.initString(CH_USER_ATTRIBUTES, text.c_str());
    return true;
}

template <class Schema>
bool AlembicMesh<Schema>::makeObjectIdChannel(MeshChannel& out, double t)
{
    int id = objectId;
    // A parameter on the mesh overrides the reader's default object id when readObjectIdParam
    // finds one.
    readObjectIdParam(id, t, schema.arbGeomParams());
    out.init(4, 1, CH_OBJECT_ID, 0, CHF_WHOLE, true);
    std::memcpy(out.data, &id, 4);
    return true;
}

template <class Schema>
bool AlembicMesh<Schema>::readNormals(MeshChannel& normals, MeshChannel& normalFaces, const MeshCornerLayout& layout,
                                      double t, ErrorChain* leftOut)
{
    // Only poly meshes carry stored normals.
    if constexpr (!std::is_same_v<Schema, PolyMeshSchema>) {
        (void)normals, (void)normalFaces, (void)layout, (void)t, (void)leftOut;
        return false;
    } else {
        const GeomParam& param = schema.normals();
        if (!param.valid()) return false;
        SharedRef<VectorSampler> sampler;
        // Normals that cannot be read throw.
        throwIfError(makeAbcSampler<N3fTPTraits>(t, param.values(), homogeneousTopology, sampler));
        if (!sampler || sampler->size() <= 0) return false;
        const int count = sampler->size();
        normals.init(12, count, CH_NORMALS, 0, CHF_PER_VERTEX, true);
        Vector* n = static_cast<Vector*>(normals.data);
        for (int i = 0; i < count; ++i)
            n[i] = sampler->get(i);
        normalFaces.id = CH_NORMAL_FACES;
        // Normals that fit neither the vertices nor the corners are left out and named.
        if (!readMapFaces(normals, normalFaces, param.indices(), {"normals", param.name().c_str()}, layout, t, false,
                          leftOut))
            return false;
        // Negated after the face channel is set, so only the directions change.
        if (owner->getOptions().flipFlags & AlembicFileOptions::kFlipNormals)
            for (int i = 0; i < count; ++i)
                n[i] = Vector(-n[i].x, -n[i].y, -n[i].z);
        return true;
    }
}

template <class Schema>
void AlembicMesh<Schema>::readOptionalChannels(ChannelList& list, const MeshChannel& vertices,
                                               const MeshChannel& faces, const MeshTopologySample& topo,
                                               bool withNormals, double t, float dt)
{
    const AlembicFileOptions& options = owner->getOptions();
    const bool flip = (options.flipFlags & AlembicFileOptions::kFlipWinding) != 0;
    std::vector<int32_t> counts(size_t(topo.numFaces));
    topo.faceCounts.copyValues(counts.data());
    MeshCornerLayout layout;
    layout.faceCounts = counts.data();
    // The layout describes the polygons, the points, and the voxel's triangles as stored (possibly
    // flipped), which each map read needs to attach its values.
    layout.numPolygons = int64_t(counts.size());
    layout.numVertices = numVertices;
    layout.numFaceVertices = numFaceVertices;
    layout.numTriangles = numTriangles;
    layout.vertexTriangles = static_cast<const int32_t*>(faces.data);
    layout.windingFlipped = flip;
    // Parameters left out for values that fit nowhere, named in the reader's note.
    ErrorChain leftOut;

    // Smoothing runs only when stored normals are absent or unusable, and only if the options
    // enable it with a positive angle.
    if (withNormals &&
        !addPair(list, [&](MeshChannel& n, MeshChannel& nf) { return readNormals(n, nf, layout, t, &leftOut); }, flip) &&
        options.smoothNormals && options.smoothAngle > 0.0f) {
        // Smoothed from the triangles as stored, so they follow a flipped winding.
        addPair(list, [&](MeshChannel& n, MeshChannel& nf) {
                smoothVoxelNormals(vertices, faces, options.smoothAngle, n, nf);
                return n.data != nullptr;
            },
            false);
    }

    // Stored velocities come first; otherwise velocities are derived for moving meshes of constant
    // point count.
    if (list.addMade([&](MeshChannel& v) {
            return readVelocities(v, t, dt) ||
                   (homogeneousTopology && !staticGeometry && velocitiesFromPositions(v, vertices, t, dt));
        })) {
        // A copy of the header, since the next add may move the list's storage.
        const MeshChannel velocities = list.channels[list.channels.count - 1];
        list.addMade([&](MeshChannel& map) { return makeVelocityMapChannel(map, velocities); });
    }

    for (int i = 0; i < uvSetNames.count; ++i)
        addPair(list, [&](MeshChannel& v, MeshChannel& f) { return readUvSet(v, f, i, layout, t, &leftOut); }, flip);
    for (int j = 0; j < getNumColorSets(); ++j)
        addPair(list, [&](MeshChannel& v, MeshChannel& f) { return readColorSet(v, f, j, layout, t, &leftOut); }, flip);
    // The note is taken once the normal, UV and colour reads have named their misfits.
    keepLeftOutNote(leftOut);
    makeObjectIdChannel(list.add(), t);
    list.addMade([&](MeshChannel& a) { return readUserAttributes(a, t); });

    // Creases and corners only exist on subdivision surfaces and are never winding-flipped.
    if constexpr (std::is_same_v<Schema, SubDSchema>) {
        addPair(list, [&](MeshChannel& e, MeshChannel& w) { return readCreases(schema, t, numVertices, e, w); }, false);
        addPair(list, [&](MeshChannel& c, MeshChannel& w) { return readCorners(schema, t, numVertices, c, w); }, false);
    }
}

template <class Schema>
MeshVoxel* AlembicMesh<Schema>::readVoxel(int voxelIndex, double t, float dt)
{
    const AlembicFileOptions& options = owner->getOptions();
    ChannelList list;
    makeTransformChannel(list.add(), t, dt);
    bool subdivide = false;
    if (instanceOf != -1) {
        // An instance voxel names its source and holds nothing else.
        makeReferenceChannel(list.add());
    } else {
        if (!makeInstanceListChannel(list.add())) list.dropLast();

        const uint64_t sampleIndex = floorSampleIndex(t);
        MeshTopologySample topo;
        throwIfError(schema.readTopology(sampleIndex, topo));
        // A sample with no polygons gives no voxel at this time.
        if (topo.numFaces <= 0) return nullptr;   // nothing at this time
        // Stored for the corner layout of the optional channels.
        numFaceVertices = topo.numFaceVertices;
        if (!readVertices(list.add(), t)) return nullptr;
        if (!readFaces(list.add(), topo)) return nullptr;
        // The winding is flipped before face info and the optional channels are read, so all of
        // them see the stored triangles.
        if (options.flipFlags & AlembicFileOptions::kFlipWinding) swapCorners(list.channels[list.channels.count - 1]);
        // Relies on numTriangles set by readFaces just before.
        readFaceInfo(list.add(), sampleIndex, topo);
        if (!options.buildingPreview) {
            // A mesh to be subdivided skips normals, since withNormals is false when subdividing.
            subdivide = wantsSubdivision();
            // The list's storage moves as it grows: hand over copies of the
            // headers (the data stays where it is).
            const MeshChannel v = list.channels[list.channels.count - 3];
            // The vertices and faces sit just before the face info channel added last.
            const MeshChannel f = list.channels[list.channels.count - 2];
            readOptionalChannels(list, v, f, topo, !subdivide, t, dt);
        }
    }
    std::unique_ptr<MeshVoxel> voxel(list.makeVoxel(voxelIndex));
    // Subdivision runs on the finished voxel; a refusal leaves it unrefined.
    if (subdivide) subdivideVoxel(*this, *voxel, options.subdivision, owner->getThreadManager());
    return finishVoxel(std::move(voxel));
}

// The two schemas this reader is built for, instantiated here.
template class AlembicMesh<PolyMeshSchema>;
template class AlembicMesh<SubDSchema>;

} // namespace ZkUtils
