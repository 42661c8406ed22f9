// The preview of an export, built once by MudboxMeshInterface's constructor:
// the object and set names, the material ids, then the geometry from a lower
// subdivision level, by an even pick of faces, or through simplifyMesh; then
// the edge bits, the counts and the box.
#include <QString>

#include <algorithm>
#include <cstring>

#include "meshfile/simplifiers/simplifier_mesh.h"
#include "meshfile/simplifiers/simplify.h"
#include "mudbox_exporter/level_triangles.h"
#include "mudbox_exporter/mudbox2zkmesh.h"
#include "mudbox_exporter/mudbox_mesh_interface.h"
#include "platform/mudbox/scene.h"

using ZkUtils::Vector;

namespace {

// The table gets faceCount / 10 + 1 entries, each set to -1 so that every bit is on; for example,
// 25 faces give 3 entries.
void setAllEdgeBits(Table<int>& bits, int faceCount)
{
    bits.setCount(faceCount / 10 + 1);
    for (int i = 0; i < bits.count; ++i) bits[i] = -1;
}

}  // namespace

void MudboxMeshInterface::buildPreview()
{
    const int n = meshCount();
    setsData.addDefaultMapSetNames(exportColorSets ? 1 : 0);
    for (int i = 0; i < n; ++i) {
        mudbox::Mesh* m = meshAt(i);
        mudbox::Geometry* g = m ? m->GetGeometry() : nullptr;
        // A null mesh or geometry still adds an entry, with an empty name, so entry i stays the
        // object of mesh i and object numbers start at 1.
        const CharString name = g ? latin1Name(g->DisplayName()) : CharString();
        objectInfos.add(ObjectInfo(i + 1, name.cStr() ? name.cStr() : ""));
        mudbox::Material* material = m ? m->GetMaterial() : nullptr;
        if (!exportColorSets || !material) continue;
        const QString prefix = material->DisplayName() + QLatin1Char(':');
        for (unsigned p = 0; p < material->TexturePoolCount(); ++p) {
            auto* container = dynamic_cast<mudbox::LayerContainer*>(material->GetTexturePool(p));
            if (!container) continue;
            // Counting starts at 1, so a container's first layer never becomes a colour set; each
            // set is named after the material, a colon and the layer.
            for (unsigned k = 1; k < container->LayerCount(); ++k) {
                mudbox::Layer* layer = container->GetLayer(k);
                if (!layer) continue;
                const CharString set = latin1Name(prefix + layer->DisplayName());
                setsData.addColorSet(set.cStr() ? set.cStr() : "");
            }
        }
    }

    // Material ids are given out now, in mesh order, so that the preview's
    // sets blob names every material that the mesh triangles will use.
    nextMaterialId = 0;
    for (int i = 0; i < n; ++i) materialIdOf(meshAt(i));

    // The builders add to these counts as they go, so the counts must start at zero here.
    previewVertexCount = previewFaceCount = previewMapVertexCount = 0;
    if (useLowerLevelPreview) {
        buildLevelPreview(n, previewLevelIndex);
    } else {
        if (previewType != 0)
            buildSimplifiedPreview(n);
        else
            buildFaceSkippingPreview(n);
        // Only these two builders mark every edge bit; the level builder writes the level's own
        // edge bits instead.
        setAllEdgeBits(edgeBits, previewFaceCount);
    }
    objectInfos.setPreviewVertexCount(previewVertexCount);
    objectInfos.setPreviewFaceCount(previewFaceCount);

    // The box grows from the default box by per-axis min and max; with no preview vertices it
    // stays the default.
    previewBox = ZkUtils::StaticBox();
    for (int k = 0; k < previewVertexCount; ++k) {
        const Vector& p = previewVertexArray[k];
        previewBox.pmin.x = std::min(previewBox.pmin.x, p.x);
        previewBox.pmin.y = std::min(previewBox.pmin.y, p.y);
        previewBox.pmin.z = std::min(previewBox.pmin.z, p.z);
        previewBox.pmax.x = std::max(previewBox.pmax.x, p.x);
        previewBox.pmax.y = std::max(previewBox.pmax.y, p.y);
        previewBox.pmax.z = std::max(previewBox.pmax.z, p.z);
    }
}

void MudboxMeshInterface::buildLevelPreview(int n, int levelIndex)
{
    // The level of each mesh: levelIndex, or the highest when it has fewer.
    std::vector<mudbox::Mesh*> level(size_t(n), nullptr);
    int64_t faces = 0, vertices = 0, mapVertices = 0;
    for (int i = 0; i < n; ++i) {
        mudbox::Mesh* m = meshAt(i);
        mudbox::Geometry* g = m ? m->GetGeometry() : nullptr;
        if (!g || g->LevelCount() == 0) continue;
        // For example, levelIndex 3 on a mesh with 2 levels takes level 1. A negative levelIndex
        // becomes a huge unsigned value, so it also takes the highest level.
        const unsigned l = g->LevelCount() > unsigned(levelIndex) ? unsigned(levelIndex) : g->LevelCount() - 1;
        mudbox::Mesh* M = g->Level(l);
        level[size_t(i)] = M;
        if (!M) continue;
        // The sums are kept in 64 bits and narrowed to int below. The second loop must skip the
        // same meshes as this one, so that its offsets stay inside these arrays.
        faces += levelTriangleCount(M);
        vertices += M->VertexCount();
        // A mesh without map coordinates gets one (0, 0) for all its corners.
        mapVertices += M->TCCount() ? M->TCCount() : 1;
    }
    previewFaceCount = int(faces);
    previewVertexCount = int(vertices);
    previewMapVertexCount = int(mapVertices);
    previewVertexArray = new Vector[size_t(vertices)];
    previewFaceArray = new int[size_t(3 * faces)];
    previewMapVertexArray = new Vector[size_t(mapVertices)];
    previewMapFaceArray = new int[size_t(3 * faces)];
    edgeBits.setCount(int(faces / 10 + 1));
    // Every bit is cleared first, then setLevelEdgeBits sets the bits of each mesh from that
    // mesh's face offset F.
    std::memset(edgeBits.data, 0, sizeof(int) * size_t(edgeBits.count));

    int V = 0, U = 0, F = 0;
    for (int i = 0; i < n; ++i) {
        const mudbox::Mesh* M = level[size_t(i)];
        if (!M) continue;
        const RowTransform t = meshTransform(meshAt(i), worldSpace);
        const mudbox::Vertex* v = M->VertexArray();
        for (unsigned k = 0; k < M->VertexCount(); ++k)
            previewVertexArray[V + int(k)] = t.apply(v[k].position.x, v[k].position.y, v[k].position.z);

        const unsigned tc = M->TCCount();
        for (unsigned k = 0; k < tc; ++k) {
            const mudbox::TC c = M->VertexTC(k);
            previewMapVertexArray[U + int(k)] = Vector(c.u, c.v, 0.0f);
        }
        // The single zero vertex at U is the one that every map corner of such a mesh points to,
        // because the lambda below turns any index at or above tc into 0.
        if (!tc) previewMapVertexArray[U] = Vector(0.0f, 0.0f, 0.0f);

        // The level's triangles in host order (level 0 of the multiresolution
        // order), placed after those of the meshes before it.
        const bool quads = M->IsQuadMesh();
        // The index is offset by V, the number of vertices of the earlier meshes, so that it
        // points into the shared vertex array.
        writeLevelTriangles(M, 0, previewFaceArray + 3 * F, [M, quads, V](unsigned f, unsigned k) {
            return V + int(quads ? M->QuadIndex(f, k) : M->TriangleIndex(f, k));
        });
        writeLevelTriangles(M, 0, previewMapFaceArray + 3 * F, [M, quads, U, tc](unsigned f, unsigned k) {
            const unsigned idx = quads ? M->QuadTCI(f, k) : M->TriangleTCI(f, k);
            return U + int(idx < tc ? idx : 0);
        });
        setLevelEdgeBits(edgeBits, M, 0, F);
        const int tris = int(levelTriangleCount(M));
        // The object's faces are the half-open range from F to F + tris.
        objectInfos.setPreviewFaceRange(i, F, F + tris);
        V += int(M->VertexCount());
        // This advances by one for a mesh without map coordinates, as in the first pass.
        U += tc ? int(tc) : 1;
        F += tris;
    }
}

void MudboxMeshInterface::buildFaceSkippingPreview(int n)
{
    // Take min(N, D) faces spread evenly over all meshes: face k (counted over
    // all meshes, a quad once) is taken when floor(k*N/D) steps up at k+1.
    const int64_t N = previewFaces > 0 ? previewFaces : 0;
    int64_t D = 0;
    for (int i = 0; i < n; ++i)
        if (mudbox::Mesh* m = meshAt(i)) D += m->FaceCount();
    const int64_t take = std::min(N, D);
    previewVertexArray = new Vector[size_t(3 * take)];
    previewFaceArray = new int[size_t(3 * take)];

    int64_t k = 0;
    for (int i = 0; i < n; ++i) {
        mudbox::Mesh* m = meshAt(i);
        const int start = previewFaceCount;
        if (m) {
            const RowTransform t = meshTransform(m, worldSpace);
            // k counts every face, taken or skipped, across all meshes. The loop stops once take
            // faces are written.
            for (unsigned j = 0; j < m->FaceCount() && previewFaceCount < take; ++j, ++k) {
                if ((k * N) / D == ((k + 1) * N) / D) continue;
                // Only corners 0 to 2 are read, so a taken quad gives one triangle. Each triangle
                // gets three new vertices that no other triangle shares.
                for (unsigned c = 0; c < 3; ++c) {
                    const mudbox::Vector p = m->IsQuadMesh() ? m->QuadVertexPosition(j, c) : m->TriangleVertexPosition(j, c);
                    previewVertexArray[previewVertexCount] = t.apply(p.x, p.y, p.z);
                    previewFaceArray[3 * previewFaceCount + int(c)] = previewVertexCount;
                    ++previewVertexCount;
                }
                ++previewFaceCount;
            }
        }
        // A null mesh, or one reached after the limit, gets an empty range.
        objectInfos.setPreviewFaceRange(i, start, previewFaceCount);
    }
}

void MudboxMeshInterface::buildSimplifiedPreview(int n)
{
    // Both pointers start null, and getArrays fills them once the simplification is done.
    previewVertexArray = nullptr;
    previewFaceArray = nullptr;
    SimplifierMesh mesh;
    for (int i = 0; i < n; ++i) {
        mudbox::Mesh* m = meshAt(i);
        if (!m) continue;
        // base is where this mesh's vertices begin in the combined mesh; addFace gets it so that
        // the face indices can stay local to the host mesh.
        const int base = mesh.getNumVertices();
        const RowTransform t = meshTransform(m, worldSpace);
        const mudbox::Vertex* v = m->VertexArray();
        for (unsigned k = 0; k < m->VertexCount(); ++k)
            mesh.addVertex(t.apply(v[k].position.x, v[k].position.y, v[k].position.z));
        for (unsigned q = 0; q < m->FaceCount(); ++q) {
            if (m->IsQuadMesh()) {
                const int a[3] = {int(m->QuadIndex(q, 0)), int(m->QuadIndex(q, 1)), int(m->QuadIndex(q, 2))};
                // A quad is split along its 0-2 diagonal into (0, 1, 2) and (0, 2, 3).
                const int b[3] = {a[0], a[2], int(m->QuadIndex(q, 3))};
                mesh.addFace(a, 0, 0, base);
                mesh.addFace(b, 0, 0, base);
            } else {
                const int a[3] = {int(m->TriangleIndex(q, 0)), int(m->TriangleIndex(q, 1)),
                                  int(m->TriangleIndex(q, 2))};
                mesh.addFace(a, 0, 0, base);
            }
        }
    }
    // previewType chooses the simplification, which is nonzero on this path, and previewFaces is
    // the face target.
    simplifyMesh(&mesh, previewType, previewFaces);
    mesh.getArrays(&previewVertexArray, &previewFaceArray, &previewVertexCount, &previewFaceCount, true);
}
