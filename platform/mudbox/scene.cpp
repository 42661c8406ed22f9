// Scene node classes of the host stand-in.
#include "platform/mudbox/scene.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "platform/mudbox/classes.h"
#include "platform/mudbox/exporter.h"
#include "platform/mudbox/image.h"

namespace mudbox {

namespace {
// Allocates a default-constructed T with new, for use as a class factory; the unsigned argument is
// ignored.
template <class T>
Node* make(unsigned) {
    return new T;
}
}  // namespace

// Each entry passes a class, the class it derives from here, and the factory that makes a default
// instance of it.
MUDBOX_IMPLEMENT_CLASS(TreeNode, Node, make<TreeNode>)
MUDBOX_IMPLEMENT_CLASS(Transformation, TreeNode, make<Transformation>)
MUDBOX_IMPLEMENT_CLASS(Topology, Node, make<Topology>)
MUDBOX_IMPLEMENT_CLASS(Mesh, Topology, make<Mesh>)
MUDBOX_IMPLEMENT_CLASS(SubdivisionLevel, Mesh, make<SubdivisionLevel>)
MUDBOX_IMPLEMENT_CLASS(Geometry, TreeNode, make<Geometry>)
MUDBOX_IMPLEMENT_CLASS(TexturePool, Node, make<TexturePool>)
MUDBOX_IMPLEMENT_CLASS(Layer, Node, make<Layer>)
MUDBOX_IMPLEMENT_CLASS(PaintLayer, Layer, make<PaintLayer>)
MUDBOX_IMPLEMENT_CLASS(LayeredTexturePool, TexturePool, make<LayeredTexturePool>)
MUDBOX_IMPLEMENT_CLASS(Material, Node, make<Material>)

namespace {
// Registers the SDK's own classes when the library loads, so the registry
// lists them before anything asks for them.
const struct RegisterSdkClasses {
    // Only the StaticClass calls matter; the loop discards each result through (void)c. The list
    // also covers Node, Image and Exporter, which get no entry above.
    RegisterSdkClasses() {
        for (const ClassDesc* c :
             {Node::StaticClass(), TreeNode::StaticClass(), Transformation::StaticClass(),
              Topology::StaticClass(), Mesh::StaticClass(), SubdivisionLevel::StaticClass(),
              Geometry::StaticClass(), TexturePool::StaticClass(), Layer::StaticClass(),
              PaintLayer::StaticClass(), LayeredTexturePool::StaticClass(), Material::StaticClass(),
              Image::StaticClass(), Exporter::StaticClass()})
            (void)c;
    }
} registerSdkClasses;
}  // namespace

// --- TreeNode ----------------------------------------------------------------

TreeNode::TreeNode() = default;

// Detaches from the parent first, so the parent's list never keeps a pointer to this node. The
// children are not destroyed; they only lose their parent pointer.
TreeNode::~TreeNode() {
    if (parent_) parent_->RemoveChild(this);
    for (TreeNode* c : children_) c->parent_ = nullptr;
}

void TreeNode::AddChild(TreeNode* child) {
    // A null child, or one already under this node, is a no-op, so adding the same child twice
    // never appends it twice.
    if (!child || child->parent_ == this) return;
    // Walks from this node up to the root. For example, if A is the parent of B, then
    // B.AddChild(A) meets A on the walk and throws. AddChild(this) throws at the first step.
    for (TreeNode* p = this; p; p = p->parent_)
        if (p == child) throw std::invalid_argument("TreeNode::AddChild: the child is an ancestor");
    // Moving a child from another parent removes it there first, so a node is in at most one
    // children list.
    if (child->parent_) child->parent_->RemoveChild(child);
    child->parent_ = this;
    children_.push_back(child);
}

void TreeNode::RemoveChild(TreeNode* child) {
    auto it = std::find(children_.begin(), children_.end(), child);
    // A node that is not a child is left untouched, including its parent pointer.
    if (it == children_.end()) return;
    children_.erase(it);
    child->parent_ = nullptr;
}

Transformation::Transformation() = default;
Transformation::~Transformation() = default;

// --- Topology and Mesh -------------------------------------------------------

Topology::Topology() = default;
Topology::~Topology() = default;

// Shared check behind every per-corner accessor: first the face kind, then the range, then the
// flat index.
unsigned Topology::Corner(const std::vector<unsigned>& a, unsigned face, unsigned corner,
                          unsigned sides) const {
    if (sides != sides_)
        throw std::out_of_range(sides == 4 ? "quad accessor on a triangle mesh"
                                           : "triangle accessor on a quad mesh");
    if (face >= faceCount_ || corner >= sides)
        throw std::out_of_range("face " + std::to_string(face) + " corner " + std::to_string(corner) +
                                " outside a mesh of " + std::to_string(faceCount_) + " faces");
    // The flat index is face * sides + corner; quad 2, corner 3 gives 11. The size_t cast keeps
    // the product from wrapping in unsigned arithmetic.
    return a.at(size_t(face) * sides + corner);
}

// Answers false on a triangle mesh instead of throwing. An out-of-range quad or side still throws,
// through AdjacentQuadIndex.
bool Topology::HasAdjacentQuad(unsigned quad, unsigned side) const {
    return sides_ == 4 && AdjacentQuadIndex(quad, side) != kNoAdjacent;
}

unsigned Topology::AdjacentQuadIndex(unsigned quad, unsigned side) const {
    if (sides_ != 4) throw std::out_of_range("quad adjacency of a triangle mesh");
    if (quad >= faceCount_ || side >= 4)
        throw std::out_of_range("quad " + std::to_string(quad) + " side " + std::to_string(side) +
                                " outside a mesh of " + std::to_string(faceCount_) + " quads");
    // An entry of 13 means side 1 of quad 3.
    return adjacency_.at(size_t(quad) * 4 + side);
}

void Topology::SetFaces(unsigned sides, std::vector<unsigned> vertices, std::vector<unsigned> tcs,
                        std::vector<unsigned> normals, std::vector<unsigned> adjacency) {
    // All four arrays are checked before any member changes, so a throw leaves the earlier faces
    // in place.
    if ((sides != 3 && sides != 4) || vertices.size() % sides != 0 || tcs.size() != vertices.size() ||
        normals.size() != vertices.size() || adjacency.size() != vertices.size())
        throw std::invalid_argument("Topology::SetFaces: inconsistent face arrays");
    sides_ = sides;
    faceCount_ = unsigned(vertices.size() / sides);
    faceVertices_ = std::move(vertices);
    faceTCs_ = std::move(tcs);
    faceNormals_ = std::move(normals);
    adjacency_ = std::move(adjacency);
}

Mesh::Mesh() = default;
Mesh::~Mesh() = default;

Material* Mesh::GetMaterial() const {
    return geometry_ ? geometry_->GetMaterial() : nullptr;
}

// --- Levels and geometry -----------------------------------------------------

SubdivisionLevel::SubdivisionLevel() = default;
SubdivisionLevel::~SubdivisionLevel() = default;

SubdivisionLevel* SubdivisionLevel::NextHigherLevel() const {
    Geometry* g = GetGeometry();
    return g ? g->Level(index_ + 1) : nullptr;
}

// At index 0 this returns null without computing index_ - 1.
SubdivisionLevel* SubdivisionLevel::NextLowerLevel() const {
    Geometry* g = GetGeometry();
    return g && index_ > 0 ? g->Level(index_ - 1) : nullptr;
}

void SubdivisionLevel::Synchronize(bool fromBelow) {
    // A level that has no geometry records nothing.
    if (Geometry* g = GetGeometry()) g->RecordSync(index_, fromBelow);
}

bool SubdivisionLevel::UpdateTextureCoordinates(int) {
    ++tcUpdates_;
    return true;
}

Geometry::Geometry() = default;
Geometry::~Geometry() = default;

// Out of range gives null rather than throwing.
SubdivisionLevel* Geometry::Level(unsigned index) const {
    return index < levels_.size() ? levels_[index].get() : nullptr;
}

SubdivisionLevel* Geometry::HighestLevel() const {
    return levels_.empty() ? nullptr : levels_.back().get();
}

void Geometry::AddLevel(std::unique_ptr<SubdivisionLevel> level) {
    // The index is the position the level takes, so Level(i)->Index() equals i. The level must not
    // be null.
    level->SetIndex(unsigned(levels_.size()));
    level->SetGeometry(this);
    levels_.push_back(std::move(level));
}

// --- Textures ----------------------------------------------------------------

Tile::Tile(int u, int v, const QImage& picture) : u_(u), v_(v), picture_(picture) {}
Tile::~Tile() = default;

void Tile::WriteTo(Image* target, bool, int, int) const {
    // The copy options are ignored. A null target does nothing.
    if (target) target->SetQImage(picture_);
}

TexturePool::TexturePool() = default;
TexturePool::~TexturePool() = default;
Tile* TexturePool::TileAt(const Vector&, bool) {
    // The base pool has no tiles, whatever `create` says.
    return nullptr;
}

LayerContainer::LayerContainer() = default;
LayerContainer::~LayerContainer() = default;

Layer::Layer() = default;
Layer::~Layer() = default;

PaintLayer::PaintLayer(int tileSize, QRgb blank) : tileSize_(tileSize), blank_(blank) {}
PaintLayer::~PaintLayer() = default;

Tile* PaintLayer::TileAt(const Vector& uv, bool create) {
    // Floor, not truncation, picks the tile, so uv (1.3, -0.2) falls in tile (1, -1).
    std::pair<int, int> key(int(std::floor(uv.x)), int(std::floor(uv.y)));
    auto it = tiles_.find(key);
    if (it != tiles_.end()) return it->second.get();
    if (!create) return nullptr;
    QImage blank(tileSize_, tileSize_, QImage::Format_ARGB32);
    blank.fill(blank_);
    auto tile = std::make_unique<Tile>(key.first, key.second, blank);
    Tile* t = tile.get();
    // The map owns the tile, and its entry is never replaced (SetTile changes only the picture),
    // so the returned pointer lasts as long as the layer.
    tiles_.emplace(key, std::move(tile));
    return t;
}

void PaintLayer::SetTile(int u, int v, const QImage& picture) {
    // operator[] inserts an empty slot for a new key. An existing tile keeps its identity, so
    // pointers handed out by TileAt remain valid.
    auto& slot = tiles_[{u, v}];
    if (slot)
        slot->SetPicture(picture);
    else
        slot = std::make_unique<Tile>(u, v, picture);
}

LayeredTexturePool::LayeredTexturePool() = default;
LayeredTexturePool::~LayeredTexturePool() = default;

Layer* LayeredTexturePool::GetLayer(unsigned index) const {
    return index < layers_.size() ? layers_[index] : nullptr;
}

Tile* LayeredTexturePool::TileAt(const Vector& uv, bool create) {
    // Only the bottom layer is asked. With no layers the result is null even when `create` is set.
    return layers_.empty() ? nullptr : layers_.front()->TileAt(uv, create);
}

Material::Material() = default;
Material::~Material() = default;

TexturePool* Material::GetTexturePool(unsigned index) const {
    return index < pools_.size() ? pools_[index] : nullptr;
}

}  // namespace mudbox
