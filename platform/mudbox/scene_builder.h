// Builds host scenes for the stand-in host program and for tests: objects from
// vertex and face arrays with Catmull-Clark subdivision levels, transformation
// hierarchies, and materials with painted layers. The Scene owns every node it
// makes.
//
// Refinement (one level to the next):
// - Vertices: the old vertices keep their indices; then, face by face, each
//   side's edge point (unless the face across that side, made earlier, already
//   made it), then the face point. So V' = V + E + F.
// - Quad i of the finer level is child i & 3 of quad i >> 2 of the coarser
//   one; with mid k the edge point of side k (corner k to corner k+1) the
//   children are (c0, m0, centre, m3), (m0, c1, m1, centre),
//   (m3, centre, m2, c3), (centre, m1, c2, m2). A triangle gives three quads
//   (c_k, m_k, centre, m_(k-1)) at 3i .. 3i+2; every finer level is quads.
// - Positions follow Catmull-Clark with the usual boundary rules: a boundary
//   edge point is the midpoint, a boundary vertex (a + 6 v + b) / 8.
// - Map coordinates are split linearly the same way: a side's midpoint is
//   shared with the earlier face across it only when both faces use the same
//   two map coordinates on that side (in either direction), otherwise the
//   side is a seam and each face gets its own; then the face's centre. So
//   TCCount' = TCCount + (distinct map sides) + F.
// - Normals: one per vertex (area-weighted), crease-normal index = vertex
//   index. Quad adjacency from shared sides.
#pragma once

#include <QImage>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

#include "platform/mudbox/api.h"
#include "platform/mudbox/matrix.h"
#include "platform/mudbox/scene.h"

namespace mudbox {

/// Flat description of an object's lowest level.
struct MUDBOX_API MeshData {
    unsigned sides = 4;  ///< 4: quads, 3: triangles
    std::vector<Vector> positions;
    std::vector<unsigned> faces;    ///< `sides` vertex indices per face
    std::vector<TC> tcs;            ///< optional map coordinates
    std::vector<unsigned> faceTCs;  ///< with tcs: `sides` indices per face

    /// An nx by ny grid of quads in the xy plane, `size` wide, map
    /// coordinates covering [0, 1] without seams.
    static MeshData Grid(unsigned nx, unsigned ny, float size = 1.0f);
    /// A closed cube of six quads, `size` wide around the origin, each face
    /// with four map coordinates of its own (every side a seam).
    static MeshData Cube(float size = 2.0f);
};

/// The first face of `level`, in face order, with a side that an earlier
/// face has in the same direction (a repeated face, a side of more than two
/// faces, or neighbours of opposite orientation: Scene::AddGeometry refuses
/// such a level), or -1 when there is none; `earlier` then gets the first
/// face with that side. `level` must pass AddGeometry's other checks.
MUDBOX_API long FaceRepeatingASide(const MeshData& level, long* earlier = nullptr);

class MUDBOX_API Scene {
public:
    Scene();
    ~Scene();
    Scene(const Scene&) = delete;
    Scene& operator=(const Scene&) = delete;

    /// A plain node (not a transformation) under `parent`.
    TreeNode* AddGroup(const QString& name, TreeNode* parent = nullptr);
    Transformation* AddTransformation(const QString& name, const Matrix& local = Matrix(),
                                      TreeNode* parent = nullptr);
    /// An object with `levelCount` levels refined from `base`, under
    /// `transform` (a new identity transformation of the same name when
    /// null). Its active level is the highest. Throws std::invalid_argument for
    /// bad input (sides not 3 or 4, indices out of range, a face using a vertex
    /// twice, a side shared by more than two faces or twice in one direction,
    /// no levels) and std::length_error when the levels would be too large.
    Geometry* AddGeometry(const QString& name, const MeshData& base, unsigned levelCount,
                          Transformation* transform = nullptr, Material* material = nullptr);
    Material* AddMaterial(const QString& name);
    LayeredTexturePool* AddTexturePool(Material* material, const QString& name);
    /// A layer whose missing tiles are `tileSize` square and `blank`.
    PaintLayer* AddPaintLayer(LayeredTexturePool* pool, const QString& name, int tileSize = 64,
                              QRgb blank = qRgba(0, 0, 0, 0));

    /// The highest-level mesh of every geometry, in creation order: what a
    /// host hands to an exporter.
    std::vector<Mesh*> HighestLevelMeshes() const;

    /// Called by AddGeometry after each level it builds, with the level's
    /// face count (a host shows progress with it); empty: not called.
    void SetLevelProgress(std::function<void(size_t faces)> f) { levelProgress_ = std::move(f); }

private:
    // A new node of the scene, with `name` as its name and display name.
    template <class T, class... Args>
    T* AddNode(const QString& name, Args&&... args);

    std::vector<std::unique_ptr<Node>> nodes_;
    std::vector<Geometry*> geometries_;
    std::function<void(size_t)> levelProgress_;
};

}  // namespace mudbox
