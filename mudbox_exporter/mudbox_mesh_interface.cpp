// The host meshes as voxels: voxel requests, the preview voxel, channel 51
// and the world matrix. The preview itself is built in preview_builders.cpp,
// the mesh voxels' channels in mudbox_mesh_levels.cpp.
#include "mudbox_exporter/mudbox_mesh_interface.h"

#include <QByteArray>

#include <vector>

#include "mudbox_exporter/mudbox2zkmesh.h"
#include "mudbox_exporter/mudbox_mesh_levels.h"
#include "platform/mudbox/scene.h"

using ZkUtils::StaticBox;

// ------------------------------------------------------------------ helpers

mudbox::SubdivisionLevel* levelOfMesh(mudbox::Mesh* mesh)
{
    // dynamic_cast gives null both for a null mesh and for a mesh that is not a subdivision level,
    // so callers must check the result before using it.
    return dynamic_cast<mudbox::SubdivisionLevel*>(mesh);
}

int exportedLevelCount(mudbox::Geometry* geometry, bool exportLodSet, int previewLevelIndex)
{
    if (!exportLodSet || !geometry) return 1;
    // The count is worked in 64 bits so a previewLevelIndex above the level count goes negative
    // instead of wrapping as unsigned. With LevelCount 5, previewLevelIndex 1 and a lowest level
    // made of triangles, n is 4 and then 3; with LevelCount 2 and previewLevelIndex 4, n is -2 and
    // the result is 1.
    int64_t n = int64_t(geometry->LevelCount()) - previewLevelIndex;
    mudbox::SubdivisionLevel* lowest = geometry->LowestLevel();
    if (n > 1 && lowest && !lowest->IsQuadMesh()) n -= 1;
    // A negative previewLevelIndex can push n past the level count; this caps it there.
    if (n > int64_t(geometry->LevelCount())) n = geometry->LevelCount();
    return n < 1 ? 1 : int(n);
}

int64_t levelTriangleCount(const mudbox::Mesh* level)
{
    if (!level) return 0;
    // FaceCount counts quads on a quad mesh, and each quad becomes two triangles; 64 bits keep 2 *
    // FaceCount from overflowing int.
    return level->IsQuadMesh() ? 2 * int64_t(level->FaceCount()) : int64_t(level->FaceCount());
}

CharString latin1Name(const QString& text)
{
    const QByteArray bytes = text.toLatin1();
    CharString s;
    // The copy takes an explicit length, so it does not depend on a terminator; characters outside
    // Latin-1 do not come through unchanged.
    s.set(bytes.constData(), bytes.size());
    return s;
}

void getMeshWorldMatrix(mudbox::Mesh* mesh, float out[12])
{
    mudbox::Matrix m;
    mudbox::Geometry* g = mesh ? mesh->GetGeometry() : nullptr;
    if (mudbox::Transformation* node = g ? g->GetTransformation() : nullptr) {
        // The start value of m is what the header promises as identity when there is no geometry
        // or transformation.
        m = node->LocalMatrix();
        // Row vectors: the node's own matrix first, each parent's after it.
        for (mudbox::TreeNode* p = node->Parent(); p; p = p->Parent())
            if (auto* t = dynamic_cast<mudbox::Transformation*>(p)) m = m * t->LocalMatrix();
    }
    // Only the first three columns of the four rows are kept: the 3x3 part and the translation
    // row. The matrix's fourth column is dropped.
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 3; ++c) out[3 * r + c] = m(r, c);
}

RowTransform meshTransform(mudbox::Mesh* mesh, bool worldSpace)
{
    RowTransform t;
    // Outside world space the RowTransform keeps its default identity values.
    if (worldSpace) getMeshWorldMatrix(mesh, t.m);
    return t;
}

// ------------------------------------------------------------------ adapter

MudboxMeshInterface::MudboxMeshInterface(ZKMESHExporter* exporter_, int previewType_, int previewFaces_,
                                         bool worldSpace_, bool useLowerLevelPreview_,
                                         int previewLevelIndex_, bool exportColorSets_,
                                         bool exportLodSet_)
    : exporter(exporter_), previewType(previewType_), previewFaces(previewFaces_),
      worldSpace(worldSpace_), exportColorSets(exportColorSets_),
      useLowerLevelPreview(useLowerLevelPreview_), exportLodSet(exportLodSet_),
      previewLevelIndex(previewLevelIndex_)
{
    // The preview, the object infos, the set names and the material ids are all made here, before
    // any voxel is requested.
    buildPreview();
}

MudboxMeshInterface::~MudboxMeshInterface()
{
    // The preview voxel's geometry channels borrow the arrays below; they do
    // not own them, so freeing the voxels first leaves the arrays to us.
    meshVoxel.freeChannels();
    previewVoxel.freeChannels();
    delete[] previewVertexArray;
    delete[] previewFaceArray;
    delete[] previewMapVertexArray;
    delete[] previewMapFaceArray;
    // The edge bit table is freed explicitly here.
    edgeBits.freeMem();
}

int MudboxMeshInterface::meshCount() const
{
    // With no exporter the source reports no meshes, so getNumVoxels gives 1 and only the preview
    // voxel exists.
    return exporter ? exporter->meshes.count : 0;
}

mudbox::Mesh* MudboxMeshInterface::meshAt(int index) const
{
    // There is no bounds check; callers keep index in [0, meshCount()).
    return exporter->meshes[index];
}

int MudboxMeshInterface::getNumVoxels()
{
    // The extra voxel sits at index meshCount() and is the preview.
    return meshCount() + 1;
}

StaticBox& MudboxMeshInterface::getVoxelBBox(StaticBox& out, int index)
{
    out = StaticBox();
    // Every other index, including one past the preview, gets the empty box.
    if (index == meshCount()) out.expand(previewBox);
    return out;
}

uint32_t MudboxMeshInterface::getVoxelFlags(int index)
{
    // Any index at or past meshCount() is flagged as preview, which matches the fallthrough in
    // getVoxel.
    return index < meshCount() ? VF_MESH : VF_PREVIEW;
}

int MudboxMeshInterface::materialIdOf(mudbox::Mesh* mesh)
{
    mudbox::Material* material = mesh ? mesh->GetMaterial() : nullptr;
    if (!material) return -1;
    const CharString name = latin1Name(material->DisplayName());
    const char* text = name.cStr() ? name.cStr() : "";
    // The lookup uses the Latin-1 display name, so two materials with the same display name share
    // one id. A name not yet in the sets gets the next free id, in first-use order.
    int id = setsData.findSet(ZkUtils::SET_MATERIAL, text);
    if (id < 0) {
        id = nextMaterialId++;
        setsData.addMaterialName(id, text);
    }
    return id;
}

MeshVoxel* MudboxMeshInterface::getVoxel(int index, uint64_t* memUsage)
{
    (void)memUsage;
    const int n = meshCount();
    // An index outside the mesh range, including a negative one, falls through to the preview
    // branch.
    if (index >= 0 && index < n) {
        mudbox::Mesh* m = meshAt(index);
        const int materialId = materialIdOf(m);
        {
            // The scope ends the levels object before returning, so its destructor runs before the
            // voxel is handed out.
            MudboxMeshLevels levels(m, materialId, index, worldSpace, exportColorSets, exportLodSet,
                                    setsData, previewLevelIndex);
            // Frees what a voxel not given back still holds.
            levels.buildChannels(meshVoxel);
        }
        meshVoxel.index = index;
        return &meshVoxel;
    }

    // Channels created with a final false take their data pointers from this interface's own
    // arrays, assigned just after init; the destructor frees those arrays.
    previewVoxel.freeChannels();
    // The count is five fixed channels (vertices, faces, object infos, sets, face info), plus one
    // for the LOD counts and two for the map channels. With both options on it is 8.
    const int count = 5 + (useLowerLevelPreview ? 2 : 0) + (exportLodSet ? 1 : 0);
    previewVoxel.channels = new MeshChannel[count];
    previewVoxel.numChannels = count;
    MeshChannel* ch = previewVoxel.channels;
    int c = 0;

    ch[c].init(12, previewVertexCount, CH_VERTICES, CH_FACES, CHF_PER_VERTEX, false);
    ch[c++].data = previewVertexArray;
    ch[c].init(12, previewFaceCount, CH_FACES, 0, CHF_FACE_INDICES, false);
    ch[c++].data = previewFaceArray;

    int size = 0;
    // The first call, with a null buffer, only measures the size. The second call writes into the
    // data that init allocated at that size.
    objectInfos.serialize(nullptr, &size).release();
    ch[c].init(size, 1, CH_OBJECT_INFOS, 0, CHF_WHOLE, true);
    objectInfos.serialize(static_cast<uint8_t*>(ch[c++].data), &size).release();

    size = 0;
    setsData.serialize(nullptr, &size).release();
    ch[c].init(size, 1, CH_SETS_DATA, 0, CHF_SETS, true);
    setsData.serialize(static_cast<uint8_t*>(ch[c++].data), &size).release();

    ch[c].init(12, previewFaceCount, CH_FACE_INFO, 0, CHF_PER_FACE, true);
    FaceInfo* info = static_cast<FaceInfo*>(ch[c++].data);
    for (int t = 0; t < previewFaceCount; ++t)
        info[t] = FaceInfo{0, (edgeBits[t / 10] >> (3 * (t % 10))) & 7, -1};

    // The LOD channel comes before the map channels, so c has to advance here before they are
    // filled.
    if (exportLodSet) fillLevelTriangleCounts(ch[c++]);

    if (useLowerLevelPreview) {
        ch[c].init(12, previewMapVertexCount, CH_MAP_VERTICES, CH_MAP_FACES, CHF_PER_VERTEX, false);
        ch[c++].data = previewMapVertexArray;
        ch[c].init(12, previewFaceCount, CH_MAP_FACES, 0, CHF_FACE_INDICES, false);
        ch[c++].data = previewMapFaceArray;
    }
    previewVoxel.index = index;
    return &previewVoxel;
}

void MudboxMeshInterface::fillLevelTriangleCounts(MeshChannel& channel)
{
    // Per mesh the triangle counts of the levels it exports (the top levels,
    // see exportedLevelCount); a mesh with fewer levels than the longest adds
    // its last count to the remaining entries.
    const int n = meshCount();
    // Example: mesh A exports levels with 100, 400 and 1600 triangles and mesh B one level of 50.
    // Then length is 3 and the entries are 150, 450 and 1650.
    std::vector<std::vector<int64_t>> perMesh;
    // length starts at 1, so the channel always has at least one entry; with no usable meshes it
    // holds 0.
    int length = 1;
    for (int i = 0; i < n; ++i) {
        mudbox::Mesh* m = meshAt(i);
        mudbox::Geometry* g = m ? m->GetGeometry() : nullptr;
        std::vector<int64_t> counts;
        if (g && g->LevelCount() > 0) {
            const int k = exportedLevelCount(g, true, previewLevelIndex);
            const unsigned top = g->LevelCount() - 1;
            // The levels are walked from the lowest exported level to the top. With LevelCount 5
            // and k = 3 they are levels 2, 3 and 4.
            for (int j = 0; j < k; ++j) counts.push_back(levelTriangleCount(g->Level(top - (k - 1) + j)));
        }
        if (int(counts.size()) > length) length = int(counts.size());
        perMesh.push_back(std::move(counts));
    }
    channel.init(4, length, CH_LEVEL_TRIANGLE_COUNTS, 0, CHF_WHOLE, true);
    int* out = static_cast<int*>(channel.data);
    for (int j = 0; j < length; ++j) {
        int64_t sum = 0;
        for (const auto& counts : perMesh)
            if (!counts.empty()) sum += counts[size_t(j) < counts.size() ? size_t(j) : counts.size() - 1];
        // Entries are 4-byte ints, so a sum that does not fit is clamped to INT32_MAX.
        out[j] = sum > INT32_MAX ? INT32_MAX : int(sum);
    }
}

void MudboxMeshInterface::releaseVoxel(MeshVoxel* voxel, uint64_t* freedMem)
{
    (void)freedMem;
    // A null voxel is ignored.
    if (voxel) voxel->freeChannels();
}
