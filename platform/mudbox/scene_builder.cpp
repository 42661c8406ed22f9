// Scene builder of the host stand-in.
#include "platform/mudbox/scene_builder.h"

#include <stdexcept>
#include <utility>

#include "platform/mudbox/refine.h"

namespace mudbox {

namespace {

// The finest level may hold at most this many faces.
constexpr double kMaxFaces = 64.0 * 1024 * 1024;

// Turns a level description into a SubdivisionLevel. Vertex records get the positions, with mask
// and flags left at their defaults, and one normal per vertex.
std::unique_ptr<SubdivisionLevel> makeLevel(const MeshData& d, const std::vector<unsigned>& adj) {
    auto level = std::make_unique<SubdivisionLevel>();
    std::vector<Vertex> vertices(d.positions.size());
    for (size_t i = 0; i < vertices.size(); ++i) vertices[i].position = d.positions[i];
    level->SetVertices(std::move(vertices));
    level->SetNormals(refine::vertexNormals(d));
    level->SetTCs(d.tcs);
    std::vector<unsigned> tcs = d.faceTCs;
    // Without per-corner map indices, every corner uses map coordinate 0.
    if (tcs.empty()) tcs.assign(d.faces.size(), 0);
    // Adjacency is published as 4 * quad + side; triangle levels answer none.
    std::vector<unsigned> published(d.faces.size(), Topology::kNoAdjacent);
    // For quads, refine's sides * face + side is the same code as the published 4 * quad + side.
    // Both "none" values are 0xFFFFFFFF, so triangle levels report no neighbours.
    if (d.sides == 4) published = adj;
    // The vertex indices double as normal indices, because there is one normal per vertex.
    level->SetFaces(d.sides, d.faces, std::move(tcs), d.faces, std::move(published));
    return level;
}

}  // namespace

long FaceRepeatingASide(const MeshData& level, long* earlier) {
    std::pair<size_t, size_t> repeat;
    // Only the repeat report is wanted; the adjacency result is discarded.
    refine::adjacency(level, &repeat);
    if (repeat.first == refine::kNoSide) return -1;
    // Face-side codes divide down to faces: with quads, a repeat of (13, 6) gives face 3 and
    // earlier face 1. `earlier` is written only when a repeat exists.
    if (earlier) *earlier = long(repeat.second / level.sides);
    return long(repeat.first / level.sides);
}

MeshData MeshData::Grid(unsigned nx, unsigned ny, float size) {
    MeshData d;
    d.sides = 4;
    for (unsigned j = 0; j <= ny; ++j)
        for (unsigned i = 0; i <= nx; ++i) {
            // A zero count puts every coordinate of that axis at 0 instead of dividing by zero.
            const float u = nx ? float(i) / float(nx) : 0.0f, v = ny ? float(j) / float(ny) : 0.0f;
            d.positions.push_back({u * size, v * size, 0.0f});
            d.tcs.push_back({u, v});
        }
    for (unsigned j = 0; j < ny; ++j)
        for (unsigned i = 0; i < nx; ++i) {
            // `a` is the lower-left vertex of cell (i, j). With nx = 2, cell (0, 0) gives {0, 1,
            // 4, 3}, counter-clockwise in the xy plane.
            const unsigned a = j * (nx + 1) + i;
            const unsigned q[4] = {a, a + 1, a + nx + 2, a + nx + 1};
            d.faces.insert(d.faces.end(), q, q + 4);
        }
    // There is one map coordinate per vertex, so the map indices equal the vertex indices and no
    // side is a seam.
    d.faceTCs = d.faces;
    return d;
}

MeshData MeshData::Cube(float size) {
    const float h = size * 0.5f;
    MeshData d;
    d.sides = 4;
    // Bits 0, 1 and 2 of i choose the sign of x, y and z; vertex 5 is (+h, -h, +h).
    for (int i = 0; i < 8; ++i) d.positions.push_back({i & 1 ? h : -h, i & 2 ? h : -h, i & 4 ? h : -h});
    // Outward-facing quads, counter-clockwise seen from outside.
    const unsigned quads[6][4] = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4},
                                  {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
    for (unsigned f = 0; f < 6; ++f) {
        d.faces.insert(d.faces.end(), quads[f], quads[f] + 4);
        // Face f covers u in [f/6, (f+1)/6]. Its four coordinates are appended fresh, giving 24 in
        // all, none shared.
        const float u0 = float(f) / 6.0f, u1 = float(f + 1) / 6.0f;
        const TC corners[4] = {{u0, 0.0f}, {u1, 0.0f}, {u1, 1.0f}, {u0, 1.0f}};
        for (unsigned k = 0; k < 4; ++k) {
            d.faceTCs.push_back(unsigned(d.tcs.size()));
            d.tcs.push_back(corners[k]);
        }
    }
    return d;
}

Scene::Scene() = default;

Scene::~Scene() {
    while (!nodes_.empty()) nodes_.pop_back();  // newest first: children before parents
}

template <class T, class... Args>
T* Scene::AddNode(const QString& name, Args&&... args) {
    // The Scene keeps ownership; the raw pointer returned stays valid until the Scene is
    // destroyed.
    auto node = std::make_unique<T>(std::forward<Args>(args)...);
    T* raw = node.get();
    raw->SetName(name);
    raw->SetDisplayName(name);
    nodes_.push_back(std::move(node));
    return raw;
}

TreeNode* Scene::AddGroup(const QString& name, TreeNode* parent) {
    TreeNode* n = AddNode<TreeNode>(name);
    if (parent) parent->AddChild(n);
    return n;
}

Transformation* Scene::AddTransformation(const QString& name, const Matrix& local, TreeNode* parent) {
    Transformation* t = AddNode<Transformation>(name);
    t->SetLocalMatrix(local);
    if (parent) parent->AddChild(t);
    return t;
}

Geometry* Scene::AddGeometry(const QString& name, const MeshData& base, unsigned levelCount,
                             Transformation* transform, Material* material) {
    if (levelCount == 0) throw std::invalid_argument("mesh data: an object needs at least one level");
    refine::validate(base);
    // The face count is estimated in double so the product cannot overflow.
    double finest = double(base.faces.size() / base.sides);
    // A first step from triangles gives 3 quads per face; every other step gives 4. A cube with 4
    // levels has 6 * 4 * 4 * 4 = 384 faces; 10 triangles with 3 levels have 10 * 3 * 4 = 120.
    for (unsigned l = 1; l < levelCount; ++l) finest *= (l == 1 && base.sides == 3) ? 3.0 : 4.0;
    if (finest > kMaxFaces) throw std::length_error("mesh data: subdivision levels too large");

    // Build every level before touching the scene, so bad input leaves it unchanged.
    std::vector<std::unique_ptr<SubdivisionLevel>> levels;
    MeshData current = base;
    for (unsigned l = 0; l < levelCount; ++l) {
        // Adjacency is computed once per level and used both to publish the level and to refine
        // it. It throws on a bad side sharing before the scene changes.
        std::vector<unsigned> adj = refine::adjacency(current);
        levels.push_back(makeLevel(current, adj));
        if (levelProgress_) levelProgress_(current.faces.size() / current.sides);
        // No refinement follows the last level.
        if (l + 1 < levelCount) current = refine::catmullClark(current, adj);
    }

    // The default transformation has the identity matrix and is a root node.
    if (!transform) transform = AddTransformation(name);
    Geometry* g = AddNode<Geometry>(name);
    for (auto& level : levels) g->AddLevel(std::move(level));
    g->SetActiveLevel(levelCount - 1);
    g->SetTransformation(transform);
    g->SetMaterial(material);
    transform->AddChild(g);
    // This order is the one HighestLevelMeshes reports.
    geometries_.push_back(g);
    return g;
}

Material* Scene::AddMaterial(const QString& name) {
    Material* m = AddNode<Material>(name);
    return m;
}

LayeredTexturePool* Scene::AddTexturePool(Material* material, const QString& name) {
    LayeredTexturePool* p = AddNode<LayeredTexturePool>(name);
    // The material holds the pool without owning it; the Scene owns it.
    if (material) material->AddTexturePool(p);
    return p;
}

PaintLayer* Scene::AddPaintLayer(LayeredTexturePool* pool, const QString& name, int tileSize, QRgb blank) {
    PaintLayer* l = AddNode<PaintLayer>(name, tileSize, blank);
    if (pool) pool->AddLayer(l);
    return l;
}

std::vector<Mesh*> Scene::HighestLevelMeshes() const {
    std::vector<Mesh*> out;
    // A geometry here always has at least one level, since AddGeometry refuses zero, so no entry
    // is null.
    for (Geometry* g : geometries_) out.push_back(g->HighestLevel());
    return out;
}

}  // namespace mudbox
