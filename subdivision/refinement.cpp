// Refinement through OpenSubdiv: the topology refiner made from a prepared
// descriptor, uniform refinement, primvar interpolation of positions and
// velocities, and the refined faces turned into triangles with face ids and
// edge visibility. See refinement.h and subdivider_impl.h.
#include "subdivision/refinement.h"

#include <opensubdiv/far/primvarRefiner.h>
#include <opensubdiv/far/topologyRefinerFactory.h>
#include <opensubdiv/sdc/options.h>
#include <opensubdiv/sdc/types.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <vector>

#include "foundation/core/large_array.h"
#include "subdivision/subdivider_impl.h"

namespace Far = OpenSubdiv::Far;
namespace Sdc = OpenSubdiv::Sdc;
using ZkUtils::Vector;

namespace {

Sdc::SchemeType schemeType(int scheme) {
    switch (scheme) {
    case SUBDIV_LOOP: return Sdc::SCHEME_LOOP;
    case SUBDIV_BILINEAR: return Sdc::SCHEME_BILINEAR;
    default: return Sdc::SCHEME_CATMARK;
    }
}

// A destination value of the primvar interpolation: a view of one Vector
// that clears to zero and adds another value times a weight.
class PrimvarSlot {
public:
    explicit PrimvarSlot(Vector* v) : v_(v) {}
    void Clear() { *v_ = Vector(0.0f, 0.0f, 0.0f); }
    void AddWithWeight(const Vector& s, float weight) {
        v_->x += s.x * weight;
        v_->y += s.y * weight;
        v_->z += s.z * weight;
    }
    void AddWithWeight(const PrimvarSlot& s, float weight) { AddWithWeight(*s.v_, weight); }

private:
    Vector* v_;
};

// Destination buffer of the primvar interpolation over a Vector array.
struct PrimvarBuffer {
    Vector* data;
    PrimvarSlot operator[](int i) const { return PrimvarSlot(data + i); }
};

// A saturating sum and product for the projection.
int64_t satAdd(int64_t a, int64_t b) {
    const int64_t cap = SubdivisionProjection::kProjectionCap;
    return a >= cap - b ? cap : a + b;
}
int64_t satMul(int64_t a, int64_t b) {
    const int64_t cap = SubdivisionProjection::kProjectionCap;
    return (b != 0 && a > cap / b) ? cap : a * b;
}

// OpenSubdiv's TopologyRefinerFactory::Create, with the refiner owned while
// its base level is filled: the factory's own Create leaks the refiner when
// memory runs out there.
class RefinerFactory final : public Far::TopologyRefinerFactory<Far::TopologyDescriptor> {
public:
    static Far::TopologyRefiner* create(const Far::TopologyDescriptor& descriptor, Options options) {
        std::unique_ptr<Far::TopologyRefiner> refiner(
            new Far::TopologyRefiner(options.schemeType, options.schemeOptions));
        if (!populateBaseLevel(*refiner, descriptor, options)) return nullptr;
        return refiner.release();
    }
};

} // namespace

// ---------------------------------------------------------------- projection

SubdivisionProjection projectSubdivision(int scheme, int level, int64_t vertices, int64_t edges,
                                         int64_t faces, int64_t faceVertices, int sources) {
    // Per level: V' = V + E + F, E' = 2E + C, F' = C, C' = 4C for quad
    // schemes (Catmull-Clark, bilinear); V' = V + E, E' = 2E + 3F, F' = 4F,
    // C' = 12F for Loop.
    //
    // Bytes, calibrated on OpenSubdiv 3.5 in uniform refinement: every level
    // but the last keeps its full topology (about 8 bytes per face corner, 36
    // per edge, 72 per vertex, 12 per face), the last keeps its face corners
    // (4 bytes each), 12 bytes per face and 8 per vertex, and each level keeps
    // its parent relations (about 10 bytes per child component). The
    // interpolation keeps 12 bytes per source and intermediate vertex; the
    // output holds each source's last level (12 bytes a vertex), normals (12
    // a vertex) and the triangles with their ids (16 bytes a triangle).
    const bool loop = scheme == SUBDIV_LOOP;
    SubdivisionProjection p;
    int64_t v = vertices, e = edges, f = faces, c = faceVertices;
    int64_t bytes = 0, intermediate = 0;
    p.totalVertices = v;
    for (int l = 1; l <= level; ++l) {
        bytes = satAdd(bytes, satAdd(satAdd(satMul(c, 8), satMul(e, 36)), satAdd(satMul(v, 72), satMul(f, 12))));
        int64_t nv, ne, nf, nc;
        if (loop) {
            nv = satAdd(v, e);
            ne = satAdd(satMul(e, 2), satMul(f, 3));
            nf = satMul(f, 4);
            nc = satMul(nf, 3);
        } else {
            nv = satAdd(satAdd(v, e), f);
            ne = satAdd(satMul(e, 2), c);
            nf = c;
            nc = satMul(nf, 4);
        }
        bytes = satAdd(bytes, satMul(satAdd(satAdd(nv, ne), nf), 10));
        if (l < level) intermediate = satAdd(intermediate, nv);
        v = nv;
        e = ne;
        f = nf;
        c = nc;
        p.totalVertices = satAdd(p.totalVertices, v);
    }
    p.faces = f;
    p.vertices = v;
    p.faceVertices = c;
    p.triangles = loop ? f : satMul(f, 2);
    bytes = satAdd(bytes, satAdd(satAdd(satMul(c, 4), satMul(f, 12)), satMul(v, 8)));
    bytes = satAdd(bytes, satMul(satMul(intermediate, 12), sources));
    bytes = satAdd(bytes, satMul(v, satMul(12, sources + 1)));
    bytes = satAdd(bytes, satMul(p.triangles, 16));
    p.bytes = bytes;
    return p;
}

// ---------------------------------------------------------------- refiner

bool MeshInfoSubdividerImpl::createRefiner(TopologyDescriptor& topology,
                                           ChannelRefinement& r) const {
    r.refiner.reset();
    const SubdivPolygon* polygons = topology.getTopologyPolygons();
    const int numPolygons = topology.getNumTopologyPolygons();
    const int numVertices = topology.getNumTopologyVertices();
    if (numPolygons <= 0 || numVertices <= 0) return false;
    const Sdc::SchemeType scheme = schemeType(params_.scheme);

    // Corner uses per vertex: the used vertices, and a bound on OpenSubdiv's
    // valence limit (a manifold vertex has at most one edge more than faces;
    // non-manifold ones were split).
    std::vector<int> uses(size_t(numVertices), 0);
    int totalCorners = 0;
    for (int p = 0; p < numPolygons; ++p) {
        const SubdivPolygon& poly = polygons[p];
        if (scheme == Sdc::SCHEME_LOOP && poly.numVertices != 3) return false;
        for (int c = 0; c < poly.numVertices; ++c) ++uses[size_t(poly.vertices[c])];
        totalCorners += poly.numVertices;
    }
    int used = 0;
    for (int v = 0; v < numVertices; ++v) {
        if (uses[size_t(v)] >= Far::VALENCE_LIMIT / 2) return false;
        if (uses[size_t(v)]) ++used;
    }

    // Compaction: one table each way (refinement.h).
    r.compactIndex.setCount(0);
    r.sourceVertex.setCount(0);
    if (used < numVertices) {
        r.compactIndex.setCount(numVertices, true);
        r.sourceVertex.setCount(used, true);
        int next = 0;
        for (int v = 0; v < numVertices; ++v) {
            r.compactIndex.data[v] = uses[size_t(v)] ? next : -1;
            if (uses[size_t(v)]) r.sourceVertex.data[next++] = v;
        }
    }
    auto compact = [&r](int v) { return r.compactIndex.count ? r.compactIndex.data[v] : v; };

    r.faceSizes.allocate(numPolygons);
    r.faceCorners.allocate(totalCorners);
    int at = 0;
    for (int p = 0; p < numPolygons; ++p) {
        const SubdivPolygon& poly = polygons[p];
        r.faceSizes.data[p] = poly.numVertices;
        for (int c = 0; c < poly.numVertices; ++c) r.faceCorners.data[at++] = compact(poly.vertices[c]);
    }
    r.creaseVertices.setCount(0);
    r.creaseWeights.setCount(0);
    for (int i = 0; i < topology.creaseWeights.count; ++i) {
        const int a = compact(topology.creaseVertices.data[2 * i]);
        const int b = compact(topology.creaseVertices.data[2 * i + 1]);
        if (a < 0 || b < 0) continue;
        r.creaseVertices.append(a);
        r.creaseVertices.append(b);
        r.creaseWeights.append(topology.creaseWeights.data[i]);
    }
    r.cornerVertices.setCount(0);
    r.cornerWeights.setCount(0);
    for (int i = 0; i < topology.cornerWeights.count; ++i) {
        const int v = compact(topology.cornerVertices.data[i]);
        if (v < 0) continue;
        r.cornerVertices.append(v);
        r.cornerWeights.append(topology.cornerWeights.data[i]);
    }

    r.descriptor = Far::TopologyDescriptor();
    r.descriptor.numVertices = used;
    r.descriptor.numFaces = numPolygons;
    r.descriptor.numVertsPerFace = r.faceSizes.data;
    r.descriptor.vertIndicesPerFace = r.faceCorners.data;
    r.descriptor.numCreases = r.creaseWeights.count;
    r.descriptor.creaseVertexIndexPairs = r.creaseVertices.data;
    r.descriptor.creaseWeights = r.creaseWeights.data;
    r.descriptor.numCorners = r.cornerWeights.count;
    r.descriptor.cornerVertexIndices = r.cornerVertices.data;
    r.descriptor.cornerWeights = r.cornerWeights.data;

    Sdc::Options options;
    options.SetVtxBoundaryInterpolation(Sdc::Options::VtxBoundaryInterpolation(boundaryInterpolation_));
    Far::TopologyRefinerFactory<Far::TopologyDescriptor>::Options factoryOptions(scheme, options);
    factoryOptions.validateFullTopology = false;
    r.uniformOptions = Far::TopologyRefiner::UniformOptions(params_.level);
    r.refiner.reset(RefinerFactory::create(r.descriptor, factoryOptions));
    if (!r.refiner) return false;
    r.refiner->RefineUniform(r.uniformOptions);
    return true;
}

// ---------------------------------------------------------------- interpolation

namespace {

// Interpolates one per-vertex source (in the compact numbering) through
// every level into `out`, which gets the last level's vertices plus `extra`
// zero vectors.
void refineSource(const Far::TopologyRefiner& refiner, const Vector* base, RefArray<Vector>& out,
                  int extra) {
    const Far::PrimvarRefiner primvar(refiner);
    const int maxLevel = refiner.GetMaxLevel();
    const int last = refiner.GetLevel(maxLevel).GetNumVertices();
    int intermediate = 0;
    for (int l = 1; l < maxLevel; ++l) intermediate += refiner.GetLevel(l).GetNumVertices();
    RefArray<Vector> scratch;
    allocateLargeArray(scratch, intermediate);
    const Vector* src = base;
    Vector* next = scratch.data;
    for (int l = 1; l < maxLevel; ++l) {
        PrimvarBuffer dst{next};
        primvar.Interpolate(l, src, dst);
        src = next;
        next += refiner.GetLevel(l).GetNumVertices();
    }
    allocateLargeArray(out, last + extra);
    std::fill(out.data + last, out.data + last + extra, Vector(0.0f, 0.0f, 0.0f));
    PrimvarBuffer dst{out.data};
    primvar.Interpolate(maxLevel, src, dst);
}

// `values` in the compact numbering: as they are when nothing was compacted
// and `index` is the identity, else gathered into `store`.
template <class IndexOf>
const Vector* compactSource(const Vector* values, int count, bool identity, IndexOf index,
                            std::vector<Vector>& store) {
    if (identity) return values;
    store.resize(size_t(count));
    for (int i = 0; i < count; ++i) store[size_t(i)] = values[index(i)];
    return store.data();
}

} // namespace

void MeshInfoSubdividerImpl::interpolate(TopologyDescriptor& topology, ChannelRefinement& r) const {
    const Far::TopologyRefiner& refiner = *r.refiner;
    if (refiner.GetMaxLevel() == 0) return;
    const int count = refiner.GetLevel(0).GetNumVertices();
    const bool compacted = r.sourceVertex.count != 0;
    std::vector<Vector> store;
    auto sourceOf = [&r](int i) { return r.sourceOf(i); };

    const Vector* positions = compactSource(topology.getTopologyVertices(), count, !compacted, sourceOf, store);
    refineSource(refiner, positions, r.refinedPositions, topology.getExtraOutputVertices());

    r.refinedVelocities.freeMem();
    if (const Vector* velocities = topology.getTopologyVelocities()) {
        const Vector* base = compactSource(velocities, count, !compacted, sourceOf, store);
        refineSource(refiner, base, r.refinedVelocities, 0);
    }

    // The second mesh is numbered like the described object before a split.
    r.refinedSecondPositions.freeMem();
    MeshInfoSubdiv* second = params_.secondMesh;
    if (second && sameTopology_ && topology.interpolatesSecondMesh() && second->getVertices() &&
        second->getNumVertices() == topology.getNumVertices()) {
        const bool identity = !compacted && topology.vertexOrigin.count == 0;
        const Vector* base = compactSource(second->getVertices(), count, identity,
                                           [&](int i) { return topology.originalVertex(r.sourceOf(i)); }, store);
        refineSource(refiner, base, r.refinedSecondPositions, topology.getExtraOutputVertices());
    }
}

// ---------------------------------------------------------------- output

RefArray<int> MeshInfoSubdividerImpl::buildOutputFaces(const ChannelRefinement& r) const {
    const Far::TopologyLevel& last = r.refiner->GetLevel(r.refiner->GetMaxLevel());
    const int numFaces = last.GetNumFaces();
    const int size = params_.scheme == SUBDIV_LOOP ? 3 : 4;
    RefArray<int> triangles;
    allocateLargeArray(triangles, (size - 2) * 3 * numFaces);
    if (numFaces == 0) return triangles;
    // A uniformly refined level stores its faces' corners one face after the
    // other; read them in one sweep when they are laid out so.
    const int* corners = &last.GetFaceVertices(0)[0];
    const bool packed = last.GetNumFaceVertices() == size * numFaces &&
                        &last.GetFaceVertices(numFaces - 1)[0] == corners + size_t(size) * (numFaces - 1);
    int* out = triangles.data;
    for (int f = 0; f < numFaces; ++f) {
        const int* fv = packed ? corners + size_t(size) * f : &last.GetFaceVertices(f)[0];
        out[0] = fv[0];
        out[1] = fv[1];
        out[2] = fv[2];
        if (size == 4) {
            out[3] = fv[0];
            out[4] = fv[2];
            out[5] = fv[3];
        }
        out += 3 * (size - 2);
    }
    return triangles;
}

RefArray<int> MeshInfoSubdividerImpl::buildOutputFaceIds(TopologyDescriptor& topology,
                                                         const ChannelRefinement& r) const {
    RefArray<int> ids;
    const int* baseIds = topology.mesh ? topology.mesh->getFaceIds() : nullptr;
    const SubdivPolygon* polygons = topology.getTopologyPolygons();
    if (!baseIds || topology.getNumTopologyPolygons() == 0) return ids;
    const Far::TopologyRefiner& refiner = *r.refiner;
    const int maxLevel = refiner.GetMaxLevel();
    const int numFaces = refiner.GetLevel(maxLevel).GetNumFaces();
    const int perFace = params_.scheme == SUBDIV_LOOP ? 1 : 2;
    allocateLargeArray(ids, perFace * numFaces);
    for (int f = 0; f < numFaces; ++f) {
        int base = f;
        for (int l = maxLevel; l > 0; --l) base = refiner.GetLevel(l).GetFaceParentFace(base);
        const int id = baseIds[polygons[base].firstTriangle];
        for (int k = 0; k < perFace; ++k) ids.data[perFace * f + k] = id;
    }
    return ids;
}

RefArray<int> MeshInfoSubdividerImpl::buildOutputEdgeVisibility(int numTriangles) const {
    RefArray<int> words;
    if (params_.scheme == SUBDIV_LOOP) return words;
    words.allocate(edgeVisibilityWordCount(numTriangles));
    std::fill(words.data, words.data + words.count, kQuadEdgeVisibilityWord);
    return words;
}
