// Channels of one host mesh's voxel from its subdivision levels.
#include "mudbox_exporter/mudbox_mesh_levels.h"

#include <QImage>

#include <cmath>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "mudbox_exporter/level_triangles.h"
#include "platform/mudbox/image.h"
#include "platform/mudbox/kernel.h"
#include "platform/mudbox/scene.h"

using ZkUtils::Vector;

namespace {

// Each slot gets a block of 64 ids, so level numbers 0 to 63 stay distinct within a slot. For
// example, slot faces (1) at level 2 gives CH_LEVEL_BASE + 66.
int levelSlotId(int slot, int level) { return CH_LEVEL_BASE + 64 * slot + level; }

enum Slot { SLOT_VERTICES = 0, SLOT_FACES = 1, SLOT_NORMALS = 2, SLOT_NORMAL_FACES = 3, SLOT_FACE_INFO = 4,
            SLOT_MAP_FACES = 10 };

}  // namespace

MudboxMeshLevels::ChannelList::~ChannelList()
{
    // Frees the data of any channels still in the list, which are those never handed to a voxel by
    // buildChannels.
    for (MeshChannel& c : list) c.freeData();
}

MudboxMeshLevels::MudboxMeshLevels(mudbox::Mesh* mesh_, int materialId_, int voxelIndex_, bool worldSpace_,
                                   bool exportColorSets_, bool exportLodSet_,
                                   const ZkUtils::DefaultMeshSetsData& setsData_, int previewLevelIndex_)
    : mesh(mesh_), materialId(materialId_), voxelIndex(voxelIndex_), previewLevelIndex(previewLevelIndex_),
      worldSpace(worldSpace_), exportColorSets(exportColorSets_), exportLodSet(exportLodSet_),
      setsData(setsData_)
{
    mudbox::Geometry* g = mesh ? mesh->GetGeometry() : nullptr;
    if (g && g->LevelCount() > 0) {
        levelCount = exportedLevelCount(g, exportLodSet, previewLevelIndex);
        levels = new mudbox::Mesh*[levelCount];
        const unsigned top = g->LevelCount() - 1;
        // levels[0] is the lowest exported level and the last entry is the top. With LevelCount 4
        // and levelCount 2 the entries are Level(2) and Level(3).
        for (int j = 0; j < levelCount; ++j) levels[j] = g->Level(top - unsigned(levelCount - 1 - j));
    } else if (mesh) {
        // A mesh without geometry or levels is exported as its own single level. With a null mesh
        // neither branch runs.
        levelCount = 1;
        levels = new mudbox::Mesh*[1];
        levels[0] = mesh;
    }
}

MudboxMeshLevels::~MudboxMeshLevels()
{
    delete[] levels;
    edgeBits.freeMem();
}

MeshChannel& MudboxMeshLevels::newChannel(int elementSize, int count, int id, int depId, uint32_t flags)
{
    // emplace_back can reallocate the vector, which invalidates references to earlier channels.
    // Callers must not keep such a reference across another newChannel call.
    channels_.list.emplace_back();
    MeshChannel& c = channels_.list.back();
    // The final true makes init allocate data for count elements of elementSize bytes each.
    c.init(elementSize, count, uint16_t(id), uint16_t(depId), flags, true);
    return c;
}

int MudboxMeshLevels::edgeBitsOf(int64_t triangle) const
{
    // This uses the same packing as the preview: ten 3-bit groups per word, so triangle 23 reads
    // bits 9 to 11 of word 2.
    return (edgeBits[int(triangle / 10)] >> (3 * (triangle % 10))) & 7;
}

void MudboxMeshLevels::buildChannels(MeshVoxel& voxel)
{
    voxel.freeChannels();
    if (levelCount > 0) {
        const RowTransform t = meshTransform(mesh, worldSpace);
        for (int L = 0; L < levelCount; ++L) {
            // The order matters: addFaceChannel fills edgeBits for level L, and addFaceInfoChannel
            // reads them right after.
            addVertexChannel(t, L);
            addFaceChannel(L);
            addFaceInfoChannel(L);
            addNormalChannels(t, L);
        }
        MeshChannel& id = newChannel(4, 1, CH_OBJECT_ID, 0xFFFF, CHF_WHOLE);
        *static_cast<int*>(id.data) = voxelIndex + 1;
        // The vertex metric channel is only added when more than one level is exported.
        if (levelCount > 1) addVertexMetricChannel();
        // UVs are only exported when the lowest exported level has texture coordinates. Color sets
        // depend on the map values channel, so they are only added after addUVChannels.
        if (levels[0]->TCCount() > 0) {
            addUVChannels();
            if (exportColorSets) addColorSetChannels();
        }
    }
    const int n = int(channels_.list.size());
    // At least one element is allocated even when no channel was made; numChannels still records
    // 0.
    voxel.channels = new MeshChannel[n > 0 ? n : 1];
    for (int i = 0; i < n; ++i) voxel.channels[i] = channels_.list[size_t(i)];
    voxel.numChannels = n;
    channels_.list.clear();  // the voxel owns the data now
}

void MudboxMeshLevels::addVertexChannel(const RowTransform& t, int L)
{
    const mudbox::Mesh* m = levels[L];
    const int n = int(m->VertexCount());
    // The level-0 vertex channel carries the exported level count in bits 26 and up. Higher levels
    // use slot ids that depend on that level's face channel.
    MeshChannel& c = L == 0 ? newChannel(12, n, CH_VERTICES, CH_FACES, (uint32_t(levelCount) << 26) | CHF_PER_VERTEX)
                            : newChannel(12, n, levelSlotId(SLOT_VERTICES, L), levelSlotId(SLOT_FACES, L),
                                         CHF_PER_VERTEX);
    Vector* out = static_cast<Vector*>(c.data);
    const mudbox::Vertex* v = m->VertexArray();
    for (int i = 0; i < n; ++i) out[i] = t.apply(v[i].position.x, v[i].position.y, v[i].position.z);
}

void MudboxMeshLevels::addFaceChannel(int L)
{
    const mudbox::Mesh* m = levels[L];
    const int64_t tris = levelTriangleCount(m);
    const bool quads = m->IsQuadMesh();
    // The table gets one word per ten triangles plus one (25 triangles give 3 words). It is zeroed
    // so no bits are left from an earlier level.
    edgeBits.setCount(int(tris / 10 + 1));
    std::memset(edgeBits.data, 0, sizeof(int) * size_t(edgeBits.count));
    const int id = L == 0 ? CH_FACES : levelSlotId(SLOT_FACES, L);
    // The level number goes into bits 26 and up for quad meshes and for every level above 0. Only
    // level 0 of a triangle mesh gets 0 there.
    const uint32_t flags = (quads || L > 0 ? uint32_t(L) << 26 : 0) | CHF_FACE_INDICES;
    MeshChannel& c = newChannel(12, int(tris), id, 0, flags);
    writeLevelTriangles(m, L, static_cast<int*>(c.data), [m, quads](unsigned f, unsigned k) {
        return quads ? m->QuadIndex(f, k) : m->TriangleIndex(f, k);
    });
    setLevelEdgeBits(edgeBits, m, L, 0);
}

void MudboxMeshLevels::addFaceInfoChannel(int L)
{
    const int64_t tris = levelTriangleCount(levels[L]);
    const int id = L == 0 ? CH_FACE_INFO : levelSlotId(SLOT_FACE_INFO, L);
    MeshChannel& c = newChannel(12, int(tris), id, 0, (uint32_t(L) << 26) | CHF_PER_FACE);
    FaceInfo* out = static_cast<FaceInfo*>(c.data);
    // Every triangle gets this level's edge bits and the mesh's material id.
    for (int64_t i = 0; i < tris; ++i) out[i] = FaceInfo{0, edgeBitsOf(i), materialId};
}

void MudboxMeshLevels::addNormalChannels(const RowTransform& t, int L)
{
    const mudbox::Mesh* m = levels[L];
    // Normals map by the cofactor matrix of the 3x3 part (the inverse
    // transpose up to the determinant); rows are cross products of rows.
    const Vector r0{t.m[0], t.m[1], t.m[2]}, r1{t.m[3], t.m[4], t.m[5]}, r2{t.m[6], t.m[7], t.m[8]};
    // With a scale of (2, 1, 1) the rows become (1,0,0), (0,2,0) and (0,0,2), so the normal
    // (1,1,0) maps to (1,2,0) before normalising. Under the identity the rows are the identity
    // too.
    const Vector c0 = ZkUtils::cross(r1, r2), c1 = ZkUtils::cross(r2, r0), c2 = ZkUtils::cross(r0, r1);
    const int n = int(m->VertexNormalCount());
    MeshChannel& nc = L == 0 ? newChannel(12, n, CH_NORMALS, CH_NORMAL_FACES, CHF_PER_VERTEX)
                             : newChannel(12, n, levelSlotId(SLOT_NORMALS, L), levelSlotId(SLOT_NORMAL_FACES, L),
                                          CHF_PER_VERTEX);
    Vector* out = static_cast<Vector*>(nc.data);
    for (int k = 0; k < n; ++k) {
        const mudbox::Vector v = m->VertexNormal(unsigned(k));
        const Vector w = c0 * v.x + c1 * v.y + c2 * v.z;
        const float len = ZkUtils::length(w);
        out[k] = len > 0.0f ? w / len : w;  // a zero normal stays zero
    }
    const bool quads = m->IsQuadMesh();
    const int id = L == 0 ? CH_NORMAL_FACES : levelSlotId(SLOT_NORMAL_FACES, L);
    const uint32_t flags = (quads || L > 0 ? uint32_t(L) << 26 : 0) | CHF_FACE_INDICES;
    // Normal faces index the crease normals rather than the vertices, so the normal count may
    // differ from the vertex count while the triangle count stays the same.
    MeshChannel& fc = newChannel(12, int(levelTriangleCount(m)), id, 0, flags);
    writeLevelTriangles(m, L, static_cast<int*>(fc.data), [m, quads](unsigned f, unsigned k) {
        return quads ? m->QuadCreaseNormalIndex(f, k) : m->TriangleCreaseNormalIndex(f, k);
    });
}

void MudboxMeshLevels::addVertexMetricChannel()
{
    // Mean length of the segments (sides and the 0-2 diagonal of quads,
    // sides of triangles) at each vertex of the lowest level, in the host's
    // own coordinates; 0 for a vertex that no face uses.
    const mudbox::Mesh* m = levels[0];
    const unsigned nv = m->VertexCount();
    std::vector<double> sum(nv, 0.0);
    std::vector<int> count(nv, 0);
    const mudbox::Vertex* v = m->VertexArray();
    auto segment = [&](unsigned a, unsigned b) {
        // Corner indices outside the vertex array are skipped rather than counted.
        if (a >= nv || b >= nv) return;
        const float len = (v[a].position - v[b].position).Length();
        // A side shared by two faces is added once per face. Example: a vertex touched by segments
        // of length 1, 1 and 2 gets 4/3.
        sum[a] += len; sum[b] += len;
        ++count[a]; ++count[b];
    };
    for (unsigned i = 0; i < m->FaceCount(); ++i) {
        if (m->IsQuadMesh()) {
            const unsigned c[4] = {m->QuadIndex(i, 0), m->QuadIndex(i, 1), m->QuadIndex(i, 2), m->QuadIndex(i, 3)};
            segment(c[0], c[1]); segment(c[1], c[2]); segment(c[2], c[3]); segment(c[3], c[0]);
            segment(c[0], c[2]);
        } else {
            const unsigned c[3] = {m->TriangleIndex(i, 0), m->TriangleIndex(i, 1), m->TriangleIndex(i, 2)};
            segment(c[0], c[1]); segment(c[1], c[2]); segment(c[2], c[0]);
        }
    }
    // The channel is stored under the level-0 vertices slot id, with no dependency and no flags.
    MeshChannel& c = newChannel(4, int(nv), levelSlotId(SLOT_VERTICES, 0), 0, 0);
    float* out = static_cast<float*>(c.data);
    for (unsigned k = 0; k < nv; ++k) out[k] = count[k] ? float(sum[k] / count[k]) : 0.0f;
}

void MudboxMeshLevels::addUVChannels()
{
    // Only the top exported level is asked to update its texture coordinates, and only when it is
    // a subdivision level.
    if (mudbox::SubdivisionLevel* top = levelOfMesh(levels[levelCount - 1])) top->UpdateTextureCoordinates(0);

    const mudbox::Mesh* low = levels[0];
    const unsigned tcCount = low->TCCount();
    std::vector<Vector> values(tcCount);
    for (unsigned k = 0; k < tcCount; ++k) {
        const mudbox::TC tc = low->VertexTC(k);
        values[k] = Vector(tc.u, tc.v, 0.0f);
    }
    // Map triangles per level, written once the values are all made.
    std::vector<std::vector<int>> levelTriangles;

    // Without quads, or with a single level, only level 0 gets map triangles, so a multi-level
    // triangle mesh has one map face channel.
    if (levelCount == 1 || !low->IsQuadMesh()) {
        std::vector<int> tris(size_t(3 * levelTriangleCount(low)));
        writeLevelTriangles(low, 0, tris.data(), [low](unsigned f, unsigned k) {
            return low->IsQuadMesh() ? low->QuadTCI(f, k) : low->TriangleTCI(f, k);
        });
        levelTriangles.push_back(std::move(tris));
    } else {
        // Split the map quads level by level like the geometry: quad k of
        // level j gives quads 4k .. 4k+3 of level j+1. A side's midpoint is
        // shared with the earlier quad across it when both use the same two
        // map values there; otherwise (a seam) each side gets its own.
        struct Quad { int a[4]; };
        // cur starts as the lowest level's map quads, corner by corner.
        std::vector<Quad> cur(low->FaceCount());
        for (unsigned i = 0; i < low->FaceCount(); ++i)
            for (unsigned s = 0; s < 4; ++s) cur[i].a[s] = int(low->QuadTCI(i, s));
        auto writeLevel = [&](const std::vector<Quad>& quads, int j) {
            std::vector<int> tris(6 * quads.size());
            for (size_t i = 0; i < quads.size(); ++i) {
                int64_t e, f;
                // Each quad's triangles (0,1,2) and (0,2,3) go to the positions that
                // quadTrianglePositions gives for quad i of level j.
                quadTrianglePositions(unsigned(quads.size()), unsigned(i), j, &e, &f);
                const int* a = quads[i].a;
                int* x = &tris[size_t(3 * e)];
                int* y = &tris[size_t(3 * f)];
                x[0] = a[0]; x[1] = a[1]; x[2] = a[2];
                y[0] = a[0]; y[1] = a[2]; y[2] = a[3];
            }
            levelTriangles.push_back(std::move(tris));
        };
        for (int j = 0; j + 1 < levelCount; ++j) {
            const mudbox::Mesh* host = levels[j];
            std::vector<Quad> next(4 * cur.size());
            std::vector<int> mid(4 * cur.size());
            for (size_t k = 0; k < cur.size(); ++k) {
                const int* a = cur[k].a;
                int m[4];
                for (unsigned s = 0; s < 4; ++s) {
                    const int p = a[s], q = a[(s + 1) & 3];
                    m[s] = -1;
                    // AdjacentQuadIndex packs the neighbour as quad * 4 + side, so 13 means quad
                    // 3, side 1. Only earlier quads (nq < k) already have their midpoints in mid.
                    if (host->IsQuadMesh() && k < host->FaceCount() && host->HasAdjacentQuad(unsigned(k), s)) {
                        const unsigned adj = host->AdjacentQuadIndex(unsigned(k), s);
                        const size_t nq = adj >> 2, r = adj & 3;
                        if (nq < k) {
                            const int np = cur[nq].a[r], nqv = cur[nq].a[(r + 1) & 3];
                            // The neighbour may run the shared side in either direction, so both
                            // corner orders count as a match.
                            if ((p == np && q == nqv) || (p == nqv && q == np)) m[s] = mid[4 * nq + r];
                        }
                    }
                    if (m[s] < 0) {
                        m[s] = int(values.size());
                        values.push_back((values[size_t(p)] + values[size_t(q)]) * 0.5f);
                    }
                    mid[4 * k + s] = m[s];
                }
                const int centre = int(values.size());
                // For one isolated quad with values 0 to 3, this split adds four midpoints (4 to
                // 7) and the centre 8, for 9 values in all.
                values.push_back((values[size_t(a[0])] + values[size_t(a[1])] + values[size_t(a[2])] +
                                  values[size_t(a[3])]) * 0.25f);
                // For a = (0,1,2,3), m = (4,5,6,7) and centre 8, the children are (0,4,8,7),
                // (4,1,5,8), (7,8,6,3) and (8,5,2,6).
                next[4 * k + 0] = Quad{{a[0], m[0], centre, m[3]}};
                next[4 * k + 1] = Quad{{m[0], a[1], m[1], centre}};
                next[4 * k + 2] = Quad{{m[3], centre, m[2], a[3]}};
                next[4 * k + 3] = Quad{{centre, m[1], a[2], m[2]}};
            }
            // Level j is written from cur before the swap; the top level is written after the
            // loop.
            writeLevel(cur, j);
            cur.swap(next);
        }
        writeLevel(cur, levelCount - 1);
    }

    // Sized to the values made (the host's count of the highest level only
    // agrees when it splits map coordinates the same way).
    mapValuesChannel_ = int(channels_.list.size());
    MeshChannel& mv = newChannel(12, int(values.size()), CH_MAP_VERTICES, CH_MAP_FACES, CHF_PER_VERTEX);
    // 12 bytes per value matches the channel's element size of three floats.
    if (!values.empty()) std::memcpy(mv.data, values.data(), 12 * values.size());
    for (size_t j = 0; j < levelTriangles.size(); ++j) {
        const std::vector<int>& tris = levelTriangles[j];
        const int L = int(j);
        const bool quads = levels[L]->IsQuadMesh();
        const int id = L == 0 ? CH_MAP_FACES : levelSlotId(SLOT_MAP_FACES, L);
        // The flags follow the same rule as the geometry face channels: the level number for quads
        // or any level above 0.
        MeshChannel& c = newChannel(12, int(tris.size() / 3), id, 0,
                                    (quads || L > 0 ? uint32_t(L) << 26 : 0) | CHF_FACE_INDICES);
        if (!tris.empty()) std::memcpy(c.data, tris.data(), sizeof(int) * tris.size());
    }
}

void MudboxMeshLevels::addColorSetChannels()
{
    mudbox::Material* material = mesh ? mesh->GetMaterial() : nullptr;
    // Color sets need the map values channel from addUVChannels; without it nothing is written.
    if (!material || mapValuesChannel_ < 0) return;
    const QString materialName = material->DisplayName();
    for (unsigned p = 0; p < material->TexturePoolCount(); ++p) {
        auto* container = dynamic_cast<mudbox::LayerContainer*>(material->GetTexturePool(p));
        if (!container) continue;
        // Layer 0 of each container is skipped.
        for (unsigned k = 1; k < container->LayerCount(); ++k) {
            mudbox::Layer* layer = container->GetLayer(k);
            auto* pool = dynamic_cast<mudbox::TexturePool*>(layer);
            if (!pool) continue;
            // The set name is "material:layer" in Latin-1 and must match a color set already named
            // in setsData.
            const CharString name = latin1Name(materialName + QLatin1Char(':') + layer->DisplayName());
            const int set = setsData.findSet(ZkUtils::SET_COLOR, name.cStr() ? name.cStr() : "");
            if (set < 0) continue;  // a layer added during the export: no name for it
            const int count = channels_.list[size_t(mapValuesChannel_)].numElements;
            // There is one color per map value, stored under the id CH_MAP_VERTICES + 1 + the set
            // index.
            MeshChannel& c = newChannel(12, count, CH_MAP_VERTICES + 1 + set, CH_MAP_FACES, CHF_PER_VERTEX);
            // The map values channel may have moved with the list's growth.
            const Vector* uv = static_cast<const Vector*>(channels_.list[size_t(mapValuesChannel_)].data);
            Vector* out = static_cast<Vector*>(c.data);

            // One picture per tile, read through a host image that stays
            // alive until the layer is sampled.
            struct Picture {
                std::unique_ptr<mudbox::Node> node;
                QImage image;
            };
            // The cache lives for one layer, so each tile is read once per layer, and the image
            // nodes are released when the map is destroyed.
            std::unordered_map<const mudbox::Tile*, Picture> cache;
            for (int i = 0; i < count; ++i) {
                out[i] = Vector(0.0f, 0.0f, 0.0f);
                const mudbox::Tile* tile = pool->TileAt(mudbox::Vector(uv[i].x, uv[i].y, 0.0f), true);
                if (!tile) continue;
                auto it = cache.find(tile);
                if (it == cache.end()) {
                    Picture pic;
                    pic.node.reset(mudbox::Kernel::Instance()->CreateClassInstance(mudbox::Image::StaticClass()));
                    if (auto* image = dynamic_cast<mudbox::Image*>(pic.node.get())) {
                        tile->WriteTo(image, true, 0, 1);
                        image->Sync();
                        pic.image = image->GetQImage();
                        image->Sync();
                    }
                    it = cache.emplace(tile, std::move(pic)).first;
                }
                const QImage& img = it->second.image;
                // A tile whose picture came out empty leaves that value black.
                if (img.width() <= 0 || img.height() <= 0) continue;
                // The tile at floor(u) covers [floor(u), floor(u) + 1).
                const float fu = uv[i].x - std::floor(uv[i].x), fv = uv[i].y - std::floor(uv[i].y);
                int x = int(fu * img.width()), y = int(fv * img.height());
                // The clamp covers a fractional part that rounds to 1 at the image edge, where the
                // product would equal the width.
                x = x < 0 ? 0 : (x >= img.width() ? img.width() - 1 : x);
                y = y < 0 ? 0 : (y >= img.height() ? img.height() - 1 : y);
                const QRgb px = img.pixel(x, y);
                // s is about 1/255, so 255 maps to about 1.0. Alpha is not stored.
                const float s = 0.003921569f;
                out[i] = Vector(float((px >> 16) & 255) * s, float((px >> 8) & 255) * s, float(px & 255) * s);
            }
        }
    }
}
