// The host's scene: a hierarchy of nodes with transformations, geometries made
// of subdivision levels, and materials whose texture pools hold paint layers.
//
// A subdivision level is a Mesh (a virtual base of the level object), and a
// Mesh is a Topology. Level 0 is the lowest; level i+1 refines level i by one
// Catmull-Clark step in which quad i of level i+1 is child i & 3 of quad
// i >> 2 of level i (see scene_builder.h for the child layout). A texture pool
// of a material is also a LayerContainer, and each of its layers is also a
// TexturePool with tiles: both are reached with dynamic_cast.
//
// Index accessors check their arguments and throw std::out_of_range, so a
// plug-in that reads past the host's arrays fails loudly in tests.
#pragma once

#include <QImage>

#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "platform/mudbox/api.h"
#include "platform/mudbox/matrix.h"
#include "platform/mudbox/node.h"

namespace mudbox {

class Geometry;
class Image;
class Layer;
class Material;
class SubdivisionLevel;

/// A node with a parent and children (not owned: the scene owns nodes).
class MUDBOX_API TreeNode : public Node {
    MUDBOX_DECLARE_CLASS
public:
    TreeNode();
    ~TreeNode() override;

    virtual TreeNode* Parent() const { return parent_; }
    /// Makes `child` a child of this node, taking it from its earlier parent.
    void AddChild(TreeNode* child);
    void RemoveChild(TreeNode* child);

private:
    TreeNode* parent_ = nullptr;
    std::vector<TreeNode*> children_;
};

/// A node that places its subtree: points map by the local matrix, then by
/// the matrices of the transformations above it.
class MUDBOX_API Transformation : public TreeNode {
    MUDBOX_DECLARE_CLASS
public:
    Transformation();
    ~Transformation() override;

    virtual Matrix LocalMatrix() const { return local_; }
    virtual void SetLocalMatrix(const Matrix& m) { local_ = m; }

private:
    Matrix local_;
};

/// Vertex record of a mesh: 20 bytes, the position first.
struct Vertex {
    Vector position;
    float mask = 0.0f;
    unsigned flags = 0;
};
static_assert(sizeof(Vertex) == 20, "vertex records are 20 bytes");

/// Map coordinate.
struct TC {
    float u = 0.0f, v = 0.0f;
};

/// Faces of a mesh: all quads or all triangles, each corner with a vertex
/// index, a map-coordinate index and a normal index, and for quads the quad
/// across each side.
class MUDBOX_API Topology : public Node {
    MUDBOX_DECLARE_CLASS
public:
    /// Adjacency entry of a side without a neighbour.
    static constexpr unsigned kNoAdjacent = 0xFFFFFFFFu;

    Topology();
    ~Topology() override;

    bool IsQuadMesh() const { return sides_ == 4; }
    unsigned FaceCount() const { return faceCount_; }

    unsigned QuadIndex(unsigned quad, unsigned corner) const {
        return Corner(faceVertices_, quad, corner, 4);
    }
    unsigned TriangleIndex(unsigned tri, unsigned corner) const {
        return Corner(faceVertices_, tri, corner, 3);
    }
    unsigned QuadTCI(unsigned quad, unsigned corner) const { return Corner(faceTCs_, quad, corner, 4); }
    unsigned TriangleTCI(unsigned tri, unsigned corner) const { return Corner(faceTCs_, tri, corner, 3); }
    unsigned QuadCreaseNormalIndex(unsigned quad, unsigned corner) const {
        return Corner(faceNormals_, quad, corner, 4);
    }
    unsigned TriangleCreaseNormalIndex(unsigned tri, unsigned corner) const {
        return Corner(faceNormals_, tri, corner, 3);
    }

    /// True when another quad shares side `side` (corners side and side+1);
    /// false on a triangle mesh.
    bool HasAdjacentQuad(unsigned quad, unsigned side) const;
    /// 4 * (the quad across side `side`) + (that quad's side), or kNoAdjacent.
    unsigned AdjacentQuadIndex(unsigned quad, unsigned side) const;

    // --- Filled by the scene builder -------------------------------------------
    void SetFaces(unsigned sides, std::vector<unsigned> vertices, std::vector<unsigned> tcs,
                  std::vector<unsigned> normals, std::vector<unsigned> adjacency);

private:
    unsigned Corner(const std::vector<unsigned>& a, unsigned face, unsigned corner, unsigned sides) const;

    unsigned sides_ = 4;
    unsigned faceCount_ = 0;
    std::vector<unsigned> faceVertices_, faceTCs_, faceNormals_, adjacency_;
};

/// Vertices, normals and map coordinates over a Topology.
class MUDBOX_API Mesh : public Topology {
    MUDBOX_DECLARE_CLASS
public:
    Mesh();
    ~Mesh() override;

    unsigned VertexCount() const { return unsigned(vertices_.size()); }
    /// VertexCount() records of 20 bytes, the position first.
    const Vertex* VertexArray() const { return vertices_.data(); }
    Vector VertexPosition(unsigned index) const { return vertices_.at(index).position; }
    unsigned VertexNormalCount() const { return unsigned(normals_.size()); }
    Vector VertexNormal(unsigned index) const { return normals_.at(index); }
    unsigned TCCount() const { return unsigned(tcs_.size()); }
    TC VertexTC(unsigned index) const { return tcs_.at(index); }
    Vector QuadVertexPosition(unsigned quad, unsigned corner) const {
        return VertexPosition(QuadIndex(quad, corner));
    }
    Vector TriangleVertexPosition(unsigned tri, unsigned corner) const {
        return VertexPosition(TriangleIndex(tri, corner));
    }

    /// The geometry that owns this mesh.
    virtual Geometry* GetGeometry() const { return geometry_; }
    /// The material of the owning geometry, or null.
    virtual Material* GetMaterial() const;

    // --- Filled by the scene builder -------------------------------------------
    void SetVertices(std::vector<Vertex> v) { vertices_ = std::move(v); }
    void SetNormals(std::vector<Vector> n) { normals_ = std::move(n); }
    void SetTCs(std::vector<TC> t) { tcs_ = std::move(t); }
    void SetGeometry(Geometry* g) { geometry_ = g; }

private:
    std::vector<Vertex> vertices_;
    std::vector<Vector> normals_;
    std::vector<TC> tcs_;
    Geometry* geometry_ = nullptr;
};

/// One subdivision level of a geometry; the Mesh is a virtual base.
class MUDBOX_API SubdivisionLevel : public virtual Mesh {
    MUDBOX_DECLARE_CLASS
public:
    SubdivisionLevel();
    ~SubdivisionLevel() override;

    /// Position among the geometry's levels, 0 = lowest.
    unsigned Index() const { return index_; }
    /// The next finer level, or null at the highest.
    virtual SubdivisionLevel* NextHigherLevel() const;
    /// The next coarser level, or null at the lowest.
    virtual SubdivisionLevel* NextLowerLevel() const;
    /// Brings this level in step with its neighbour below (true) or above
    /// (false) before it is read; the stand-in's levels are always in step and
    /// it records the call in the geometry's level-sync log.
    virtual void Synchronize(bool fromBelow);
    /// Brings the map coordinates up to date before they are read; the
    /// stand-in's are always up to date. Counts the calls; returns true.
    virtual bool UpdateTextureCoordinates(int mode);

    int UpdateTextureCoordinatesCount() const { return tcUpdates_; }
    void SetIndex(unsigned index) { index_ = index; }

private:
    unsigned index_ = 0;
    int tcUpdates_ = 0;
};

/// An object of the scene: its subdivision levels, its transformation node
/// and its material.
class MUDBOX_API Geometry : public TreeNode {
    MUDBOX_DECLARE_CLASS
public:
    Geometry();
    ~Geometry() override;

    virtual unsigned LevelCount() const { return unsigned(levels_.size()); }
    /// Level `index` (0 = lowest), or null past the highest.
    virtual SubdivisionLevel* Level(unsigned index) const;
    virtual SubdivisionLevel* LowestLevel() const { return Level(0); }
    virtual SubdivisionLevel* HighestLevel() const;
    /// The level the user works on.
    virtual SubdivisionLevel* ActiveLevel() const { return Level(active_); }
    /// The transformation node that places this geometry.
    virtual Transformation* GetTransformation() const { return transformation_; }
    virtual Material* GetMaterial() const { return material_; }

    void SetActiveLevel(unsigned index) { active_ = index; }
    void SetTransformation(Transformation* t) { transformation_ = t; }
    void SetMaterial(Material* m) { material_ = m; }
    /// Takes ownership of the level and appends it as the next higher one.
    void AddLevel(std::unique_ptr<SubdivisionLevel> level);

    /// Every SubdivisionLevel::Synchronize call: (level index, argument).
    const std::vector<std::pair<unsigned, bool>>& LevelSyncLog() const { return syncLog_; }
    void ClearLevelSyncLog() { syncLog_.clear(); }
    void RecordSync(unsigned level, bool fromBelow) { syncLog_.emplace_back(level, fromBelow); }

private:
    std::vector<std::unique_ptr<SubdivisionLevel>> levels_;
    unsigned active_ = 0;
    Transformation* transformation_ = nullptr;
    Material* material_ = nullptr;
    std::vector<std::pair<unsigned, bool>> syncLog_;
};

/// A square piece of a texture: the picture covering map coordinates
/// [U, U+1) x [V, V+1).
class MUDBOX_API Tile {
public:
    Tile(int u, int v, const QImage& picture);
    virtual ~Tile();
    Tile(const Tile&) = delete;
    Tile& operator=(const Tile&) = delete;

    int U() const { return u_; }
    int V() const { return v_; }
    const QImage& Picture() const { return picture_; }
    void SetPicture(const QImage& picture) { picture_ = picture; }

    /// Writes the picture into `target`. The three trailing arguments are the
    /// host's copy options; the stand-in always copies the whole picture.
    virtual void WriteTo(Image* target, bool whole, int firstChannel, int channelCount) const;

private:
    int u_, v_;
    QImage picture_;
};

/// Something that gives the tile under a map coordinate.
class MUDBOX_API TexturePool : public virtual Node {
    MUDBOX_DECLARE_CLASS
public:
    TexturePool();
    ~TexturePool() override;

    /// The tile covering (uv.x, uv.y); when there is none and `create` is set a
    /// blank tile is made, else null.
    virtual Tile* TileAt(const Vector& uv, bool create);
};

/// Something that holds layers; every texture pool of a material is one.
class MUDBOX_API LayerContainer {
public:
    LayerContainer();
    virtual ~LayerContainer();
    virtual unsigned LayerCount() const = 0;
    virtual Layer* GetLayer(unsigned index) const = 0;
};

/// A named layer of a container.
class MUDBOX_API Layer : public virtual Node {
    MUDBOX_DECLARE_CLASS
public:
    Layer();
    ~Layer() override;
};

/// A paint layer: a Layer whose content is a TexturePool of tiles.
class MUDBOX_API PaintLayer : public Layer, public TexturePool {
    MUDBOX_DECLARE_CLASS
public:
    /// Blank tiles made on demand have this size and colour.
    PaintLayer(int tileSize = 64, QRgb blank = qRgba(0, 0, 0, 0));
    ~PaintLayer() override;

    Tile* TileAt(const Vector& uv, bool create) override;
    /// Sets (or replaces) the picture of tile (u, v).
    void SetTile(int u, int v, const QImage& picture);

private:
    int tileSize_;
    QRgb blank_;
    std::map<std::pair<int, int>, std::unique_ptr<Tile>> tiles_;
};

/// A material channel (diffuse, specular, ...): a texture pool made of
/// layers, bottom first. Its own tiles are those of its bottom layer.
class MUDBOX_API LayeredTexturePool : public TexturePool, public LayerContainer {
    MUDBOX_DECLARE_CLASS
public:
    LayeredTexturePool();
    ~LayeredTexturePool() override;

    unsigned LayerCount() const override { return unsigned(layers_.size()); }
    Layer* GetLayer(unsigned index) const override;
    Tile* TileAt(const Vector& uv, bool create) override;
    /// Appends a layer (not owned).
    void AddLayer(PaintLayer* layer) { layers_.push_back(layer); }

private:
    std::vector<PaintLayer*> layers_;
};

/// A material: named, with texture pools.
class MUDBOX_API Material : public Node {
    MUDBOX_DECLARE_CLASS
public:
    Material();
    ~Material() override;

    virtual unsigned TexturePoolCount() const { return unsigned(pools_.size()); }
    virtual TexturePool* GetTexturePool(unsigned index) const;
    /// Appends a pool (not owned).
    void AddTexturePool(TexturePool* pool) { pools_.push_back(pool); }

private:
    std::vector<TexturePool*> pools_;
};

}  // namespace mudbox
