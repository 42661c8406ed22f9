/*
 * Turns a voxel's mesh, hair or particle description into a RenderGeometry that the render host
 * traces. The factory picks a subclass by kind and by whether the interval moves. Each subclass
 * constructor vets its input and builds one primitive per usable face, strand or particle, with
 * the input's index as its id. It adds these as the top level and calls finishTopLevel, so
 * sub-primitive ids start after them. The tree's build runs buildTracer, which expands the
 * registry, gathers bounds and picks a tracer; freeMem and the destructor undo it. intersect and
 * intersectBunch move ids between the caller's range and the geometry's own, which starts at zero.
 */
#include "platform/renderhost/voxel_geometry.h"

#include "platform/renderhost/displacement_sources.h"
#include "platform/renderhost/embree_tracer.h"
#include "platform/renderhost/few_leaves_tracer.h"
#include "platform/renderhost/render_host.h"
#include "render_geometry/shapes/analytic_shapes.h"
#include "render_geometry/displaced/displaced_triangle.h"
#include "render_geometry/hair/hair_segments.h"
#include "render_geometry/triangles/mesh_triangles.h"
#include "render_geometry/hair/moving_hair.h"
#include "render_geometry/core/normalize.h"
#include "render_geometry/core/sub_primitives.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

namespace renderhost {

namespace {

using ZkUtils::GenericPrimitive;
using ZkUtils::Vector;

// Bytes a tracer is taken to hold per leaf (its share of the hierarchy).
constexpr int64_t kTracerBytesPerLeaf = 64;

// True only when all three components are finite; a NaN component fails.
bool isFinite(const Vector& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

class VoxelGeometry;

// The geometry's tree: the tracer over its primitives.
class TracerTree : public ZkUtils::GeomTreeBase {
public:
    // The tree holds no data of its own: freeing, memory and building all go to the geometry.
    explicit TracerTree(VoxelGeometry* g) : geometry_(g) {}
    void freeMem() override;
    uint64_t getMemUsage() const override;
    void build(ZkUtils::ProgressCallback* progress, ZkUtils::ThreadManager* threads) override;

private:
    VoxelGeometry* geometry_;
};

class VoxelGeometry : public RenderGeometry {
public:
    // tree_ gets this during construction and only stores it; it is used once the tree is built.
    VoxelGeometry(TracerKind kind, Shutter shutter) : kind_(kind), shutter_(shutter), tree_(this) {}
    // Freed here, while the registry still exists, so that collapseAll can run against it.
    ~VoxelGeometry() override { freeTracer(); }

    ZkUtils::GeomTreeBase* getTree() override { return &tree_; }
    int intersect(RayRecord* ray, int idBase, int flags) override;
    void intersectBunch(RayBunch* rays, HitBunch* hits, int idBase) override;
    void setFaceInfo(int faceCount, const FaceInfo* infos) override {
        counts.faceCount = faceCount;
        counts.faceInfos = infos;
    }

    void buildTracer();
    void freeTracer();
    // ownedBytes_ covers the arrays the subclass keeps; leafBytes_ covers the tracer's share and
    // what expansion reported.
    uint64_t memoryUsage() const { return uint64_t(ownedBytes_ + leafBytes_); }

    VoxelGeometryCounts counts;

protected:
    // Registers a top-level primitive; ids after the top level go to the
    // sub-primitives.
    void add(GenericPrimitive* p) { registry_.addTopLevel(p); }
    // Room for n more top-level primitives.
    void reserve(size_t n) { registry_.reserveTopLevel(n); }
    // Top-level ids are 0 to count - 1, the input's indices, so reserveIds hands sub-primitives
    // ids from count up, even where inputs were left out.
    void finishTopLevel(int64_t count, int64_t ownedBytes) {
        registry_.setNextId(count);
        counts.primitives = count;
        ownedBytes_ = ownedBytes;
    }
    // One triangle per kept face, numbered by the face; faceCount faces in
    // all, the others left out.
    template <class Triangle>
    void addFaces(std::vector<Triangle>& triangles, GenericPrimitive* owner, const std::vector<int>& kept,
                  int faceCount, int64_t extraBytes) {
        // The vector is sized before any address is taken and is never resized afterwards, so the
        // pointers given to add stay valid.
        triangles.resize(kept.size());
        reserve(kept.size());
        for (size_t i = 0; i < kept.size(); ++i) {
            triangles[i].owner = owner;
            triangles[i].id = kept[i];
            add(&triangles[i]);
        }
        // For example, 10 faces with 8 kept leave 2 out, while ids still reach 9.
        counts.leftOut = faceCount - int64_t(kept.size());
        finishTopLevel(faceCount, int64_t(kept.size() * sizeof(Triangle)) + extraBytes);
    }

private:
    TracerKind kind_;
    Shutter shutter_;
    SceneRegistry registry_;
    std::unique_ptr<BruteForceTracer> brute_;
    std::unique_ptr<EmbreeTracer> embree_;
    std::unique_ptr<FewLeavesTracer> few_; // in place of embree_ for a few triangles
    TracerTree tree_;
    int64_t ownedBytes_ = 0;
    int64_t leafBytes_ = 0;
    bool built_ = false;

    // At most one tracer is set after buildTracer; before a build, or after freeTracer, nothing is
    // hit.
    int trace(RayRecord& ray) const {
        if (few_) return few_->trace(ray);
        if (embree_) return embree_->trace(ray);
        return brute_ ? brute_->trace(ray) : 0;
    }
    int traceBunch(const BunchQuery& q) const {
        if (few_) return few_->traceBunch(q);
        if (embree_) return embree_->traceBunch(q);
        return brute_ ? brute_->traceBunch(q) : 0;
    }
};

void TracerTree::freeMem() { geometry_->freeTracer(); }
uint64_t TracerTree::getMemUsage() const { return geometry_->memoryUsage(); }
void TracerTree::build(ZkUtils::ProgressCallback*, ZkUtils::ThreadManager*) { geometry_->buildTracer(); }

// freeTracer first collapses any earlier build, so rebuilding does not expand twice. built_ is set
// right after expanding so that a later freeTracer knows there is something to collapse.
void VoxelGeometry::buildTracer() {
    freeTracer();
    const int64_t expanded = registry_.expandAll();
    built_ = true;
    std::vector<GenericPrimitive*> leaves = registry_.leaves();
    // For example, 100 leaves and an expansion reporting 5000 give 100 * 64 + 5000 = 11400 bytes.
    leafBytes_ = int64_t(leaves.size()) * kTracerBytesPerLeaf + expanded;
    counts.bounds = ZkUtils::StaticBox();
    for (GenericPrimitive* p : leaves) {
        ZkUtils::StaticBox box;
        // Moving bounds are taken over the time the primitive itself uses: fraction-time
        // primitives over [0, 1], the others over the absolute shutter.
        if (p->hasMovingBounds()) {
            ZkUtils::MovingBox mb;
            static_cast<ZkUtils::DynamicPrimitive<ZkUtils::MovingBox>*>(p)->getBBox(mb);
            const bool fraction = takesShutterFraction(p);
            box = mb.boxOver(fraction ? 0.0f : shutter_.start, fraction ? 1.0f : shutter_.end);
        } else {
            static_cast<ZkUtils::DynamicPrimitive<ZkUtils::StaticBox>*>(p)->getBBox(box);
        }
        // Empty boxes are skipped, so a leaf without extent does not widen the geometry's bounds.
        if (!box.isEmpty()) counts.bounds.expand(box);
    }
    // A scene of its own costs more than a few triangles tested in turn.
    if (kind_ == TracerKind::Embree && FewLeavesTracer::usable(leaves))
        few_.reset(new FewLeavesTracer(std::move(leaves), shutter_));
    else if (kind_ == TracerKind::Embree)
        embree_.reset(new EmbreeTracer(leaves, shutter_));
    else
        brute_.reset(new BruteForceTracer(leaves, shutter_));
}

// The tracers go first, because they keep the leaf list that the collapse unregisters.
void VoxelGeometry::freeTracer() {
    embree_.reset();
    few_.reset();
    brute_.reset();
    if (built_) registry_.collapseAll();
    built_ = false;
    leafBytes_ = 0;
}

// The caller's skip id and hit ids are in its own range, which starts at idBase. With idBase 1000,
// skip id 1005 becomes local 5, and a local hit on 7 is returned as 1007. tmax is tightened to the
// hit so far, so only a nearer hit counts. Both skip id and tmax are restored afterwards.
int VoxelGeometry::intersect(RayRecord* ray, int idBase, int) {
    const int64_t skip = ray->skipId;
    const double tmax = ray->tmax;
    ray->skipId = skip - idBase;
    if (ray->hitDistance < ray->tmax) ray->tmax = ray->hitDistance;
    const int hit = trace(*ray);
    ray->skipId = skip;
    ray->tmax = tmax;
    if (hit) ray->hitId += idBase;
    return hit;
}

// Each lane's skip id is shifted as in intersect, and its hit distance is saved to tell new hits
// from old ones. tmin is per lane, while tmax is per list entry, as BunchQuery takes them. A lane
// whose far bound is not above zero, NaN included, is not listed but still has its skip id
// restored.
void VoxelGeometry::intersectBunch(RayBunch* rays, HitBunch* hits, int idBase) {
    const uint32_t n = std::min<uint32_t>(rays->count, kRayBunchLanes);
    if (n == 0) return;
    int64_t skip[kRayBunchLanes];
    double before[kRayBunchLanes];
    double tmin[kRayBunchLanes];
    double tmax[kRayBunchLanes];
    uint8_t lanes[kRayBunchLanes];
    size_t listed = 0; // lanes whose far bound leaves room for a hit
    for (uint32_t i = 0; i < n; ++i) {
        skip[i] = rays->skipId[i];
        rays->skipId[i] = skip[i] - idBase;
        before[i] = hits->hitDistance[i];
        tmin[i] = 0.0;
        if (!(rays->farBound[i] > 0.0)) continue;
        tmax[listed] = rays->farBound[i];
        lanes[listed++] = uint8_t(i);
    }
    const BunchQuery q{rays, hits, tmin, tmax, lanes, listed};
    traceBunch(q);
    for (uint32_t i = 0; i < n; ++i) {
        rays->skipId[i] = skip[i];
        // Only lanes whose distance changed were hit here; a lane hit earlier by other geometry
        // keeps its id as it was.
        if (hits->hitFlag[i] && hits->hitDistance[i] != before[i]) hits->hitId[i] += idBase;
    }
}

// ------------------------------------------------------------------ meshes

// Keeps the vertices of a mesh voxel (the voxel's, or moved copies) for its
// face primitives.
class MeshKeeper : public ZkUtils::MeshOwner {
public:
    // A still mesh points start and end at the same vertices.
    const Vector* start = nullptr;
    const Vector* end = nullptr;
    const int* faces = nullptr;

    // No bounds check is made here: only faces that checkedFaces kept become triangles.
    void getFaceVertices(int face, const Vector* out[3]) override {
        for (int k = 0; k < 3; ++k) out[k] = start + faces[3 * face + k];
    }
    void getMovingFaceVertices(int face, const Vector* s[3], const Vector* e[3]) override {
        for (int k = 0; k < 3; ++k) {
            s[k] = start + faces[3 * face + k];
            e[k] = end + faces[3 * face + k];
        }
    }
};

// A missing channel, or one without data, counts as empty, and a negative count is read as 0.
int channelCount(const MeshVoxel& voxel, int id) {
    const MeshChannel* ch = voxel.getChannel(id);
    return ch && ch->data ? std::max(0, ch->numElements) : 0;
}

// The faces whose three indices name finite vertices.
std::vector<int> checkedFaces(const Vector* vertices, int vertexCount, const int* faces, int faceCount,
                              const Vector* endVertices) {
    // Each of a face's three indices must lie in [0, vertexCount) and name a finite vertex, at the
    // end of the interval too when endVertices is given.
    std::vector<int> kept;
    kept.reserve(size_t(faceCount));
    for (int f = 0; f < faceCount; ++f) {
        bool ok = true;
        for (int k = 0; k < 3 && ok; ++k) {
            const int v = faces[3 * f + k];
            ok = v >= 0 && v < vertexCount && isFinite(vertices[v]) && (!endVertices || isFinite(endVertices[v]));
        }
        if (ok) kept.push_back(f);
    }
    return kept;
}

class StaticMeshGeometry : public VoxelGeometry {
public:
    StaticMeshGeometry(TracerKind kind, const StaticMeshRenderDesc& d, const MeshVoxel& voxel)
        : VoxelGeometry(kind, Shutter{}) {
        // A null array in the description means no vertices or faces, whatever the channel says.
        const int vertexCount = d.vertices ? channelCount(voxel, CH_VERTICES) : 0;
        const int faceCount = d.faces ? channelCount(voxel, CH_FACES) : 0;
        keeper_.start = keeper_.end = d.vertices;
        keeper_.faces = d.faces;
        const std::vector<int> kept = faceCount ? checkedFaces(d.vertices, vertexCount, d.faces, faceCount, nullptr)
                                                : std::vector<int>();
        addFaces(triangles_, &keeper_, kept, faceCount, 0);
    }

private:
    MeshKeeper keeper_;
    std::vector<ZkUtils::StaticMeshTriangle> triangles_;
};

class MovingMeshGeometry : public VoxelGeometry {
public:
    MovingMeshGeometry(TracerKind kind, const MovingMeshRenderDesc& d, float t0, float t1, const MeshVoxel& voxel)
        : VoxelGeometry(kind, Shutter{t0, t1}) {
        const int vertexCount = d.vertices ? channelCount(voxel, CH_VERTICES) : 0;
        const int faceCount = d.faces ? channelCount(voxel, CH_FACES) : 0;
        // Velocities are used only when there is one per vertex; otherwise every vertex stands
        // still.
        const bool velocities = d.velocities && channelCount(voxel, CH_VELOCITIES) >= vertexCount;
        start_.resize(size_t(vertexCount));
        end_.resize(size_t(vertexCount));
        for (int i = 0; i < vertexCount; ++i) {
            const Vector v = velocities ? d.velocities[i] : Vector(0, 0, 0);
            // Positions at the absolute times t0 and t1. A vertex at (1,0,0) with velocity
            // (2,0,0), t0 = 0.5 and t1 = 1 gives a start of (2,0,0) and an end of (3,0,0).
            start_[i] = d.vertices[i] + v * t0;
            end_[i] = d.vertices[i] + v * t1;
        }
        keeper_.start = start_.data();
        keeper_.end = end_.data();
        keeper_.faces = d.faces;
        // The triangles take the fraction of [t0, t1]; the end itself hits too.
        keeper_.t0 = 0.0f;
        keeper_.t1 = std::nextafter(1.0f, 2.0f);
        const std::vector<int> kept =
            faceCount ? checkedFaces(start_.data(), vertexCount, d.faces, faceCount, end_.data()) : std::vector<int>();
        // The extra bytes are the two copied vertex arrays.
        addFaces(triangles_, &keeper_, kept, faceCount, int64_t(2 * start_.size() * sizeof(Vector)));
    }

private:
    MeshKeeper keeper_;
    std::vector<Vector> start_, end_;
    std::vector<ZkUtils::MovingMeshTriangle> triangles_;
};

// The source a displaced mesh takes.
std::unique_ptr<ProceduralDisplacement> makeDisplacement(const DisplacementSettings& s) {
    std::unique_ptr<ProceduralDisplacement> source;
    // Any kind other than constant or sine gets noise.
    switch (s.kind) {
    case DisplacementKind::Constant: source.reset(new ConstantDisplacement(s.amplitude)); break;
    case DisplacementKind::Sine:
        source.reset(new SineDisplacement(s.amplitude, float(M_PI) / s.featureSize));
        break;
    default: source.reset(new NoiseDisplacement(s.amplitude, s.featureSize, 1)); break;
    }
    // DisplacedMeshGeometry later overwrites this with the voxel's bounded length.
    source->segmentLength = s.segmentLength;
    return source;
}

// Unit normals at the vertices: the sum of the normals of the kept faces
// around each, weighted by their area (a vertex of degenerate faces only
// keeps a zero normal, and is not displaced).
std::vector<Vector> vertexNormals(const Vector* vertices, int vertexCount, const int* faces,
                                  const std::vector<int>& kept) {
    // The cross product's length is twice the face's area, so summing unnormalised normals weights
    // each face by its area.
    std::vector<Vector> normals(size_t(vertexCount), Vector(0, 0, 0));
    for (int f : kept) {
        const int* v = faces + 3 * f;
        const Vector n = ZkUtils::cross(vertices[v[1]] - vertices[v[0]], vertices[v[2]] - vertices[v[0]]);
        // A non-finite face normal adds nothing, which keeps one bad face from spoiling its
        // vertices.
        if (!isFinite(n)) continue;
        for (int k = 0; k < 3; ++k) normals[size_t(v[k])] = normals[size_t(v[k])] + n;
    }
    for (Vector& n : normals) {
        const float len = ZkUtils::length(n);
        // A zero or non-finite sum leaves a zero normal.
        n = len > 0.0f && std::isfinite(len) ? n * (1.0f / len) : Vector(0, 0, 0);
    }
    return normals;
}

// The segment length of a voxel's grids: the settings' own, lengthened when
// the grids would need more triangles than the voxel may take (see
// voxel_geometry.h).
float boundedSegmentLength(const DisplacementSettings& settings, const Vector* vertices, const int* faces,
                           const std::vector<int>& kept) {
    // A length that is not positive is taken as 1. Each face is estimated at 8 * max(1, longest² /
    // s²) triangles. A longest edge of 4 with s = 1 needs 128.
    const double s = settings.segmentLength > 0.0f ? double(settings.segmentLength) : 1.0;
    double needed = 0.0;
    for (int f : kept) {
        const int* v = faces + 3 * f;
        double longest = 0.0;
        for (int k = 0; k < 3; ++k)
            longest = std::max(longest, ZkUtils::squaredDistance(vertices[v[k]], vertices[v[(k + 1) % 3]]));
        needed += 8.0 * std::max(1.0, longest / (s * s));
    }
    // The request is capped by the voxel's limit, and the picture's shared budget may grant less.
    const double wanted = std::min(needed, double(std::max<int64_t>(settings.voxelTriangles, 0)));
    const double granted =
        settings.picture ? double(settings.picture->take(int64_t(wanted))) : wanted;
    // When the grant falls short, s grows by sqrt(needed / granted). With 128 needed and 32
    // granted, s doubles, and that face's estimate drops to 8 * 16 / 4 = 32.
    if (needed <= granted) return float(s);
    // With nothing granted, the length is as long as a float allows.
    if (!(granted > 0.0)) return std::numeric_limits<float>::max();
    return float(std::min(s * std::sqrt(needed / granted), double(std::numeric_limits<float>::max())));
}

// Answers the face index of a root displaced triangle: its id.
class DisplacedFaceOwner final : public GenericPrimitive {
public:
    int getType() override { return 0; }
    // A root triangle is made with its face number as id, so this answers the voxel's face index;
    // a null primitive gives -1.
    int getFaceIndex(GenericPrimitive* p) override { return p ? p->id : -1; }
};

// A still mesh whose kept faces are displaced triangles over the geometry's
// own procedural source (face indices are the voxel's).
class DisplacedMeshGeometry : public VoxelGeometry {
public:
    DisplacedMeshGeometry(TracerKind kind, const StaticMeshRenderDesc& d, const MeshVoxel& voxel,
                          const DisplacementSettings& settings)
        : VoxelGeometry(kind, Shutter{}), source_(makeDisplacement(settings)) {
        const int vertexCount = d.vertices ? channelCount(voxel, CH_VERTICES) : 0;
        const int faceCount = d.faces ? channelCount(voxel, CH_FACES) : 0;
        const std::vector<int> kept = faceCount ? checkedFaces(d.vertices, vertexCount, d.faces, faceCount, nullptr)
                                                : std::vector<int>();
        // Set before any triangle is initialised over the source.
        source_->segmentLength = boundedSegmentLength(settings, d.vertices, d.faces, kept);
        const std::vector<Vector> normals = vertexNormals(d.vertices, vertexCount, d.faces, kept);
        // Indexed by face number, so faces that were left out keep default entries.
        std::vector<std::array<Vector, 3>> faceNormals(static_cast<size_t>(faceCount));
        reserve(kept.size());
        for (int f : kept) {
            const int* v = d.faces + 3 * f;
            const Vector p[3] = {d.vertices[v[0]], d.vertices[v[1]], d.vertices[v[2]]};
            const Vector n[3] = {normals[size_t(v[0])], normals[size_t(v[1])], normals[size_t(v[2])]};
            faceNormals[size_t(f)] = {n[0], n[1], n[2]};
            // The triangles live in roots_, which the destructor frees only after freeTracer has
            // collapsed them.
            ZkUtils::StaticDisplacedTriangle* t = ZkUtils::makeStaticDisplacedTriangle(roots_, &owner_, f);
            t->init(source_.get(), p, n, 0, &owner_, f, false, 0, false);
            add(t);
        }
        source_->setFaceNormals(std::move(faceNormals));
        counts.leftOut = faceCount - int64_t(kept.size());
        finishTopLevel(faceCount, int64_t(kept.size()) * int64_t(sizeof(ZkUtils::StaticDisplacedTriangle)) +
                                      int64_t(normals.size() * sizeof(Vector)));
    }
    // The pieces are unregistered before the triangles go.
    ~DisplacedMeshGeometry() override {
        freeTracer();
        ZkUtils::freeAll(roots_);
    }

private:
    std::unique_ptr<ProceduralDisplacement> source_;
    DisplacedFaceOwner owner_;
    ZkUtils::PrimitiveList<ZkUtils::StaticDisplacedTriangle> roots_;
};

// ------------------------------------------------------------------ hair

// One description's strands as the factory reads them.
struct StrandSet {
    const Vector* points = nullptr;
    int pointCount = 0;
    const float* widths = nullptr;
    const int* counts = nullptr;
    const int* offsets = nullptr;
    int strandCount = 0;

    // The description's own points override the data's when it has any. Widths are used only when
    // there is one per point; otherwise no strand is usable.
    explicit StrandSet(const HairRenderDesc& d) {
        const HairRenderData* data = d.data;
        const RefArray<Vector>& pts = d.points.count > 0 ? d.points : data->points;
        points = pts.data;
        pointCount = pts.data ? pts.count : 0;
        widths = data->widths.count >= pointCount ? data->widths.data : nullptr;
        counts = data->strandCounts.data;
        offsets = data->strandOffsets.data;
        // Only strands present in both the count and offset arrays are read.
        strandCount = std::min(data->strandCounts.count, data->strandOffsets.count);
    }
    // Whether strand i lies within the points, has two points or more, and
    // only finite points and widths.
    bool usable(int i) const {
        // For example, offset 5 with count 3 and 7 points reaches point 8, so that strand is
        // refused.
        if (!points || !widths) return false;
        const int64_t first = offsets[i], n = counts[i];
        if (first < 0 || n < 2 || first + n > pointCount) return false;
        for (int64_t k = first; k < first + n; ++k)
            if (!isFinite(points[k]) || !std::isfinite(widths[k]) || widths[k] < 0.0f) return false;
        return true;
    }
};

// Cross-section vectors of a round strand: perpendicular to the strand and
// to each other, each half the point's width long.
void crossSections(const Vector* p, const float* w, int n, Vector* a, Vector* b) {
    for (int k = 0; k < n; ++k) {
        // The tangent is a central difference, one-sided at the strand's ends.
        const Vector d = p[std::min(k + 1, n - 1)] - p[std::max(k - 1, 0)];
        Vector t = ZkUtils::normalizeVector(d);
        // A tangent that did not normalise to unit length, NaN included, is replaced by the z
        // axis.
        if (!(ZkUtils::dot(t, t) > 0.5f)) t = Vector(0, 0, 1);
        // The reference axis is kept away from parallel to t so the cross product does not vanish.
        const Vector ref = std::fabs(t.x) < 0.9f ? Vector(1, 0, 0) : Vector(0, 1, 0);
        const Vector u = ZkUtils::normalizeVector(ZkUtils::cross(t, ref));
        const Vector v = ZkUtils::cross(t, u);
        // A width of 0.2 gives vectors 0.1 long.
        a[k] = u * (w[k] * 0.5f);
        b[k] = v * (w[k] * 0.5f);
    }
}

class StrandCounts : public ZkUtils::HairStrandSource {
public:
    const int* counts = nullptr;
    // The vertex count comes from the strand counts the geometry was given.
    int getVertexCount(int strandId) override { return counts[strandId]; }
    int getOutlineCount() override { return 0; }
    int isFlat() override { return 1; }
};

class StaticHairGeometry : public VoxelGeometry {
public:
    StaticHairGeometry(TracerKind kind, const HairRenderDesc& d) : VoxelGeometry(kind, Shutter{}) {
        const StrandSet s(d);
        source_.counts = s.counts;
        a_.resize(size_t(s.pointCount));
        b_.resize(size_t(s.pointCount));
        // The array has one slot per strand, so a kept strand's slot and id are its index; slots
        // of unusable strands are never initialised or added.
        strands_.reset(new ZkUtils::StaticHairStrand[size_t(s.strandCount)]);
        reserve(size_t(s.strandCount));
        int64_t kept = 0;
        for (int i = 0; i < s.strandCount; ++i) {
            if (!s.usable(i)) continue;
            const int first = s.offsets[i], n = s.counts[i];
            // The cross sections are stored at the strand's own point indices, alongside its
            // points.
            crossSections(s.points + first, s.widths + first, n, &a_[first], &b_[first]);
            ZkUtils::StaticHairStrand& st = strands_[size_t(i)];
            st.id = i;
            st.init(&source_, s.points + first, &a_[first], &b_[first], 1, nullptr);
            add(&st);
            ++kept;
        }
        // For example, 5 strands with 4 usable leave 1 out.
        counts.leftOut = s.strandCount - kept;
        finishTopLevel(s.strandCount, int64_t(s.strandCount * sizeof(ZkUtils::StaticHairStrand) +
                                              2 * a_.size() * sizeof(Vector)));
    }

private:
    StrandCounts source_;
    std::vector<Vector> a_, b_;
    std::unique_ptr<ZkUtils::StaticHairStrand[]> strands_;
};

class MovingHairGeometry : public VoxelGeometry {
public:
    // Start and end must hold the same strands and points.
    MovingHairGeometry(TracerKind kind, const HairRenderDesc& d0, const HairRenderDesc& d1, float t0, float t1)
        : VoxelGeometry(kind, Shutter{t0, t1}) {
        // s0's layout serves both ends; the factory checks sameStrands before building this.
        const StrandSet s0(d0), s1(d1);
        source_.counts = s0.counts;
        const size_t n = size_t(s0.pointCount);
        for (std::vector<Vector>* v : {&p_, &a_, &b_, &pr_, &ar_, &br_}) v->resize(n);
        std::vector<Vector> a1(n), b1(n);
        strands_.reset(new ZkUtils::MovingHairStrand[size_t(s0.strandCount)]);
        reserve(size_t(s0.strandCount));
        // Finite, since the factory builds moving hair only when the interval moves.
        const float inv = 1.0f / (t1 - t0);
        int64_t kept = 0;
        for (int i = 0; i < s0.strandCount; ++i) {
            if (!s0.usable(i) || !s1.usable(i)) continue;
            const int first = s0.offsets[i], m = s0.counts[i];
            crossSections(s0.points + first, s0.widths + first, m, &a_[first], &b_[first]);
            crossSections(s1.points + first, s1.widths + first, m, &a1[first], &b1[first]);
            // Rate form: values at time 0 and their change per unit of time.
            for (int k = first; k < first + m; ++k) {
                pr_[k] = (s1.points[k] - s0.points[k]) * inv;
                ar_[k] = (a1[k] - a_[k]) * inv;
                br_[k] = (b1[k] - b_[k]) * inv;
                p_[k] = s0.points[k] - pr_[k] * t0;
                a_[k] = a_[k] - ar_[k] * t0;
                b_[k] = b_[k] - br_[k] * t0;
            }
            ZkUtils::MovingHairStrand& st = strands_[size_t(i)];
            st.id = i;
            st.init(&source_, t0, &p_[first], &a_[first], &b_[first], t1, &pr_[first], &ar_[first], &br_[first], 1,
                    nullptr);
            add(&st);
            ++kept;
        }
        counts.leftOut = s0.strandCount - kept;
        finishTopLevel(s0.strandCount, int64_t(s0.strandCount * sizeof(ZkUtils::MovingHairStrand) +
                                               6 * n * sizeof(Vector)));
    }

private:
    StrandCounts source_;
    std::vector<Vector> p_, a_, b_, pr_, ar_, br_;
    std::unique_ptr<ZkUtils::MovingHairStrand[]> strands_;
};

// Same point and strand counts, and the same count and offset per strand.
bool sameStrands(const HairRenderDesc& d0, const HairRenderDesc& d1) {
    const StrandSet s0(d0), s1(d1);
    if (s0.pointCount != s1.pointCount || s0.strandCount != s1.strandCount) return false;
    return std::equal(s0.counts, s0.counts + s0.strandCount, s1.counts) &&
           std::equal(s0.offsets, s0.offsets + s0.strandCount, s1.offsets);
}

// ------------------------------------------------------------------ particles

bool usableParticle(const ParticleRenderData& d, int i) {
    // A particle is used only when its position is finite and its radius is finite and above zero.
    return isFinite(d.positions.data[i]) && std::isfinite(d.radii.data[i]) && d.radii.data[i] > 0.0f;
}

class StaticParticleGeometry : public VoxelGeometry {
public:
    StaticParticleGeometry(TracerKind kind, const ParticleRenderData& d) : VoxelGeometry(kind, Shutter{}) {
        // Only indices with both a position and a radius are read.
        const int n = std::min(d.positions.count, d.radii.count);
        spheres_.reserve(size_t(std::max(n, 0)));
        for (int i = 0; i < n; ++i) {
            if (!usableParticle(d, i)) continue;
            // All spheres are made before any is added, so growth of the vector cannot move a
            // registered sphere.
            spheres_.emplace_back();
            ZkUtils::StaticSphere& s = spheres_.back();
            s.id = i;
            s.centre = d.positions.data[i];
            s.radius = d.radii.data[i];
        }
        reserve(spheres_.size());
        for (ZkUtils::StaticSphere& s : spheres_) add(&s);
        // Positions without radii count as left out too. With 10 positions, 8 radii and 7 usable,
        // 3 are left out.
        counts.leftOut = std::max(d.positions.count, 0) - int64_t(spheres_.size());
        finishTopLevel(std::max(d.positions.count, 0), int64_t(spheres_.size() * sizeof(ZkUtils::StaticSphere)));
    }

private:
    std::vector<ZkUtils::StaticSphere> spheres_;
};

class MovingParticleGeometry : public VoxelGeometry {
public:
    MovingParticleGeometry(TracerKind kind, const ParticleRenderData& d0, const ParticleRenderData& d1, float t0,
                           float t1)
        : VoxelGeometry(kind, Shutter{t0, t1}) {
        // Only indices present in all four arrays are read.
        const int n = std::min({d0.positions.count, d0.radii.count, d1.positions.count, d1.radii.count});
        spheres_.reserve(size_t(std::max(n, 0)));
        for (int i = 0; i < n; ++i) {
            if (!usableParticle(d0, i) || !usableParticle(d1, i)) continue;
            spheres_.emplace_back();
            spheres_.back().id = i;
            spheres_.back().init(d0.positions.data[i], d1.positions.data[i], d0.radii.data[i], d1.radii.data[i], t0,
                                 t1);
        }
        reserve(spheres_.size());
        for (ZkUtils::MovingSphere& s : spheres_) add(&s);
        counts.leftOut = std::max(d0.positions.count, 0) - int64_t(spheres_.size());
        finishTopLevel(std::max(d0.positions.count, 0), int64_t(spheres_.size() * sizeof(ZkUtils::MovingSphere)));
    }

private:
    std::vector<ZkUtils::MovingSphere> spheres_;
};

} // namespace

// Kind 1 is a mesh, 2 hair and 3 particles. Any other kind, or no description, gives null.
RenderGeometry* VoxelGeometryFactory::createStaticGeometry(const void* description, int kind,
                                                           const MeshVoxel& voxel) {
    if (!description) return nullptr;
    switch (kind) {
    case 1: {
        const StaticMeshRenderDesc& d = *static_cast<const StaticMeshRenderDesc*>(description);
        if (displace_) return new DisplacedMeshGeometry(tracer_, d, voxel, displacement_);
        return new StaticMeshGeometry(tracer_, d, voxel);
    }
    case 2: {
        const HairRenderDesc& d = *static_cast<const HairRenderDesc*>(description);
        return d.data ? new StaticHairGeometry(tracer_, d) : nullptr;
    }
    case 3: return new StaticParticleGeometry(tracer_, *static_cast<const ParticleRenderData*>(description));
    default: return nullptr;
    }
}

RenderGeometry* VoxelGeometryFactory::createMovingGeometry(const void* description, float t0, float t1, int kind,
                                                           const MeshVoxel& voxel) {
    if (!description) return nullptr;
    // An interval without length is a still picture at its start.
    const bool moves = t1 > t0 && std::isfinite(t1 - t0) && std::isfinite(1.0f / (t1 - t0));
    switch (kind) {
    case 1: {
        const MovingMeshRenderDesc& d = *static_cast<const MovingMeshRenderDesc*>(description);
        // A still interval passes t0 for both ends, so start and end vertices coincide.
        return new MovingMeshGeometry(tracer_, d, t0, moves ? t1 : t0, voxel);
    }
    case 2: {
        // Moving hair and particles pass two descriptions: the start, then the end.
        const HairRenderDesc* d = static_cast<const HairRenderDesc*>(description);
        if (!d[0].data || !d[1].data) return nullptr;
        // A still interval, or ends whose strands differ, gives the start's strands, unmoving.
        if (!moves || !sameStrands(d[0], d[1])) return new StaticHairGeometry(tracer_, d[0]);
        return new MovingHairGeometry(tracer_, d[0], d[1], t0, t1);
    }
    case 3: {
        const ParticleRenderData* d = static_cast<const ParticleRenderData*>(description);
        if (!moves) return new StaticParticleGeometry(tracer_, d[0]);
        return new MovingParticleGeometry(tracer_, d[0], d[1], t0, t1);
    }
    default: return nullptr;
    }
}

// On failure compare_exchange_weak reloads left, and the share is worked out again. With 100 left,
// wanting 30 takes 30 and leaves 70; with 10 left it takes 10; a negative request takes 0.
int64_t DisplacementBudget::take(int64_t wanted) {
    int64_t left = left_.load();
    for (;;) {
        const int64_t taken = std::max<int64_t>(0, std::min(wanted, left));
        if (left_.compare_exchange_weak(left, left - taken)) return taken;
    }
}

// Null for geometry that is not a VoxelGeometry.
const VoxelGeometryCounts* voxelGeometryCounts(const RenderGeometry* geometry) {
    const VoxelGeometry* g = dynamic_cast<const VoxelGeometry*>(geometry);
    return g ? &g->counts : nullptr;
}

} // namespace renderhost
