// Displaced triangles: the cut into pieces (subdivideDisplaced) and the
// expansion, collapse and statistics of the tree of pieces.
#include "render_geometry/displaced/displaced_triangle.h"
#include "render_geometry/displaced/displaced_expansion.h"

#include "render_geometry/core/primitive_pool.h"
#include "render_geometry/displaced/sd_tree.h"
#include "render_geometry/core/sub_primitives.h"

#include <algorithm>
#include <cmath>

namespace ZkUtils {

namespace {

// The root triangle's own barycentric corners. A root uses them as its root coordinates, and every
// cut starts from them.
const Vector kIdentity[3] = {Vector(1, 0, 0), Vector(0, 1, 0), Vector(0, 0, 1)};

// Blends three corner vectors by the weights b. For example, b = (0.5, 0.5, 0) gives the midpoint
// of corners 0 and 1. The same call maps piece corners to world positions, normals and root
// coordinates.
Vector worldPoint(const Vector* corners, const Vector& b) {
    return corners[0] * b.x + corners[1] * b.y + corners[2] * b.z;
}

// An edge answer that is not a number wants no cut.
float edgeAnswer(float q) { return std::isnan(q) ? 1.0f : q; }

} // namespace

// Expands the box, without resetting it, by 24 points: each of the three corners moved by the 8
// combinations of lo and hi per axis. The caller must reset the box first.
void boundDisplacedCorners(StaticBox& box, const Vector positions[3], const Vector normals[3], const Vector& re1,
                           const Vector& re2, const Vector& lo, const Vector& hi) {
    for (int k = 0; k < 3; ++k)
        for (int c = 0; c < 8; ++c) {
            // Bits 0, 1 and 2 of c pick hi or lo for x, y and z. For example, c = 5 takes hi.x,
            // lo.y and hi.z.
            const float dx = (c & 1) ? hi.x : lo.x, dy = (c & 2) ? hi.y : lo.y, dz = (c & 4) ? hi.z : lo.z;
            // dz moves the point along the corner's own normal, and dx, dy move it along the two
            // root edges, matching the displacement rule of the displaced kinds.
            box.expand(positions[k] + normals[k] * dz + re1 * dx + re2 * dy);
        }
}

// The +1 moves bounds near zero by at least 1e-5, while large bounds move in proportion. For
// example, a pmax.x of 1000 becomes 1000 + 1001e-5, about 1000.01.
void widenRelative(StaticBox& box) {
    auto down = [](float& v) { v -= (std::fabs(v) + 1.0f) * 1e-5f; };
    auto up = [](float& v) { v += (std::fabs(v) + 1.0f) * 1e-5f; };
    down(box.pmin.x), down(box.pmin.y), down(box.pmin.z);
    up(box.pmax.x), up(box.pmax.y), up(box.pmax.z);
}

// --- the cut ------------------------------------------------------------------------------------

namespace {

// The edge that bisection cuts: the longest, AB before BC before CA on equal
// lengths. The lengths are compared in float; an edge of about 1.8e19 and
// longer has a squared length beyond float range, and with every length
// infinite AB would be cut again and again while a longer edge stayed whole
// down to the deepest level, so such triangles compare their squared lengths
// in double.
int longestEdge(const Vector& PA, const Vector& PB, const Vector& PC) {
    // The finiteness test also sends NaN lengths to the squared comparison.
    double ab = length(PB - PA), bc = length(PC - PB), ca = length(PA - PC);
    if (!(std::isfinite(ab) && std::isfinite(bc) && std::isfinite(ca))) {
        ab = squaredDistance(PA, PB);
        bc = squaredDistance(PB, PC);
        ca = squaredDistance(PC, PA);
    }
    // Strict comparisons let the earlier edge win ties. Equal lengths everywhere give 0; bc > ab
    // with ca == bc gives 1. NaN comparisons are false, so they fall to 0.
    if (bc > ab) return ca > bc ? 2 : 1;
    return ca > ab ? 2 : 0;
}
} // namespace

// A, B and C are barycentric points in cb->corners. They are mapped to world points only to ask
// the source for edge segments, and each piece asks for all three of its edges again.
void subdivideDisplaced(DisplacementSubdivCallback* cb, const Vector& A, const Vector& B, const Vector& C, int depth) {
    const Vector PA = worldPoint(cb->corners, A), PB = worldPoint(cb->corners, B), PC = worldPoint(cb->corners, C);
    const float q0 = edgeAnswer(cb->edgeSegments(PA, PB));
    const float q1 = edgeAnswer(cb->edgeSegments(PB, PC));
    const float q2 = edgeAnswer(cb->edgeSegments(PC, PA));
    // NaN answers were already turned into 1, so std::max does not depend on argument order here.
    const float m = std::max(q0, std::max(q1, q2));
    // The cap counts cuts from the root (startDepth + depth), so deferred generations keep
    // counting. A piece at the cap is emitted as a leaf even when m is above 16.
    const int cap = cb->splitMode ? kMaxCutDepthFourWay : kMaxCutDepth;
    // Set before any emit, so the piece emitted next records this depth.
    cb->pieceDepth = depth;
    if (m <= kMaxEdgeFactor || cb->startDepth + depth >= cap) {
        cb->emit(q0, q1, q2, &A, &B, &C, 1);
        return;
    }
    // Pieces still far too fine after six or more cuts in this call are deferred. For example, m =
    // 600 at depth 6 is deferred, while at depth 5 it is cut again. Infinite answers also land
    // here.
    if (depth > 5 && m >= 512.0f) {
        cb->emit(q0, q1, q2, &A, &B, &C, 0);
        return;
    }
    const int d = depth + 1;
    if (cb->splitMode) {
        // The three corner pieces and the middle piece each cover a quarter, and all four keep the
        // parent's winding.
        const Vector mAB = (A + B) * 0.5f, mBC = (B + C) * 0.5f, mCA = (C + A) * 0.5f;
        subdivideDisplaced(cb, A, mAB, mCA, d);
        subdivideDisplaced(cb, B, mBC, mAB, d);
        subdivideDisplaced(cb, C, mCA, mBC, d);
        subdivideDisplaced(cb, mAB, mBC, mCA, d);
        return;
    }
    // Bisects the longest edge at its midpoint M. The opposite corner stays the last corner of
    // both halves, and the winding is kept.
    const int edge = longestEdge(PA, PB, PC); // 0 AB, 1 BC, 2 CA
    if (edge == 0) {
        const Vector M = (A + B) * 0.5f;
        subdivideDisplaced(cb, A, M, C, d);
        subdivideDisplaced(cb, M, B, C, d);
    } else if (edge == 1) {
        const Vector M = (B + C) * 0.5f;
        subdivideDisplaced(cb, B, M, A, d);
        subdivideDisplaced(cb, M, C, A, d);
    } else {
        const Vector M = (C + A) * 0.5f;
        subdivideDisplaced(cb, C, M, B, d);
        subdivideDisplaced(cb, M, A, B, d);
    }
}

// The corner pointers refer to the cut's locals, so the piece is copied. The copy lets generate
// replay the pieces without asking the source again.
void CountTrisCb::emit(float q0, float q1, float q2, const Vector* A, const Vector* B, const Vector* C, int isLeaf) {
    ++*counter;
    pieces.push_back(DisplacedPiece{{q0, q1, q2}, {*A, *B, *C}, isLeaf, pieceDepth});
}

// Both callbacks ask the triangle's source. In generate only this one is asked, since the pieces
// are replayed.
float CountTrisCb::edgeSegments(const Vector& p0, const Vector& p1) {
    return triangle->source->getEdgeSegments(p0, p1);
}

float EmitTrisCb::edgeSegments(const Vector& p0, const Vector& p1) {
    return triangle->source->getEdgeSegments(p0, p1);
}

// Builds the piece directly when a cut runs with this callback.
void EmitTrisCb::emit(float q0, float q1, float q2, const Vector* A, const Vector* B, const Vector* C, int isLeaf) {
    emitPiece(DisplacedPiece{{q0, q1, q2}, {*A, *B, *C}, isLeaf, pieceDepth});
}

// The kth piece made gets id baseId + k. For example, with baseId 100 the third piece is 102. The
// corners are barycentric in this triangle, not in the root.
void EmitTrisCb::emitPiece(const DisplacedPiece& piece) {
    StaticDisplacedTriangle* t = triangle;
    const int32_t id = t->baseId + next;
    ++next;
    Vector pos[3], nrm[3], coords[3];
    for (int k = 0; k < 3; ++k) {
        pos[k] = worldPoint(t->positions, piece.corner[k]);
        nrm[k] = worldPoint(t->normals, piece.corner[k]);
        // Composes weights: a corner (0.5, 0.5, 0) of a triangle whose rootCoords are the identity
        // has root point (0.5, 0.5, 0).
        coords[k] = worldPoint(t->rootCoords, piece.corner[k]);
    }
    const uint32_t f = t->flags;
    const bool interpolate = (f & DISPLACED_INTERPOLATE_NORMALS) != 0;
    // Bits 7 to 9 hold the normal method (mask 0x380).
    const int method = int((f >> 7) & 7);
    const bool differences = (f & DISPLACED_CENTRAL_DIFFERENCES) != 0;
    // A leaf becomes a sub-triangle whose edge factors are piece.q. Mode 1 expands it into the
    // sink, mode 2 only builds it, and mode 0 leaves it for registration in generate.
    if (piece.isLeaf) {
        StaticDisplacedSubTriangle* s = makeStaticDisplacedSubTriangle(t->subTriangles, t, id);
        s->setup(t->source, piece.q, pos, nrm, coords, threadIndex, t, id, interpolate, method, differences);
        if (mode == 1) s->generateToSink(sink, threadIndex, makeCellTable != 0, visitor);
        else if (mode == 2) s->generateOnly(threadIndex, makeCellTable != 0);
        return;
    }
    // cutDepth adds this piece's depth, so the depth cap of later generations still counts from
    // the root. Passing t->root keeps one root for every generation.
    StaticDisplacedTriangle* d = makeStaticDisplacedTriangle(t->deferred, t, id);
    d->cutDepth = t->cutDepth + piece.depth;
    d->initWithCorners(t->source, pos, nrm, coords, 0, t, id, t->root, interpolate, method, differences);
    if (mode == 1) d->generateToSink(sink, threadIndex, makeCellTable != 0, visitor);
    else if (mode == 2) d->generateOnly(threadIndex, makeCellTable != 0);
}

// --- the triangle ---------------------------------------------------------------------------------

StaticDisplacedTriangle* makeStaticDisplacedTriangle(PrimitiveList<StaticDisplacedTriangle>& list,
                                                     GenericPrimitive* owner, int32_t id) {
    // Pool-allocated and pushed onto the list. The list's free functions release it.
    StaticDisplacedTriangle* t = poolNew<StaticDisplacedTriangle>();
    list.push(t);
    t->owner = owner;
    t->id = id;
    return t;
}

StaticDisplacedTriangle::~StaticDisplacedTriangle() {
    freeAll(deferred);
    freeAll(subTriangles);
    delete subFaceTree;
}

void StaticDisplacedTriangle::init(DisplacementSource* src, const Vector pos[3], const Vector nrm[3], int reserved,
                                   GenericPrimitive* ownerPrim, int32_t primId, bool interpolateNormals,
                                   int normalMethod, bool centralDifferences) {
    // A root's corners are its own: identity root coordinates, and a null rootTriangle so that
    // root becomes this.
    initWithCorners(src, pos, nrm, kIdentity, reserved, ownerPrim, primId, this, interpolateNormals, normalMethod,
                    centralDifferences);
}

void StaticDisplacedTriangle::initWithCorners(DisplacementSource* src, const Vector pos[3], const Vector nrm[3],
                                              const Vector coords[3], int, GenericPrimitive* ownerPrim,
                                              int32_t primId, StaticDisplacedTriangle* rootTriangle,
                                              bool interpolateNormals, int normalMethod, bool centralDifferences) {
    source = src;
    owner = ownerPrim;
    id = primId;
    root = rootTriangle ? rootTriangle : this;
    for (int k = 0; k < 3; ++k) {
        positions[k] = pos[k];
        normals[k] = nrm[k];
        rootCoords[k] = coords[k];
    }
    // A baseId of -1 makes the next generate reserve ids.
    baseId = -1;
    reservedCount = 0;
    // The shading bits are ORed in; bits already set stay.
    flags |= shadingFlags(interpolateNormals, normalMethod, centralDifferences);
    // Needs root set first, because the bounds read root->positions.
    computeBounds();
}

void StaticDisplacedTriangle::initFrom(const StaticDisplacedTriangle& other, GenericPrimitive* ownerPrim,
                                       int32_t primId) {
    source = other.source;
    owner = ownerPrim;
    id = primId;
    for (int k = 0; k < 3; ++k) {
        positions[k] = other.positions[k];
        normals[k] = other.normals[k];
        rootCoords[k] = other.rootCoords[k];
    }
    // Takes the other's bounds instead of computing them.
    bbox = other.bbox;
    // The copy is its own root, even when other belongs to another root; copiedFrom keeps the
    // link.
    root = this;
    copiedFrom = const_cast<StaticDisplacedTriangle*>(&other);
    baseId = -1;
    reservedCount = 0;
    cutDepth = other.cutDepth;
    // Only the shading bits are taken; expansion state is not.
    flags |= other.flags & (DISPLACED_NORMAL_METHOD | DISPLACED_INTERPOLATE_NORMALS | DISPLACED_CENTRAL_DIFFERENCES);
}

int StaticDisplacedTriangle::rootFaceIndex() const {
    // The face index is asked of the root's owner, for the root.
    return root->owner ? root->owner->getFaceIndex(root) : -1;
}

void StaticDisplacedTriangle::computeBounds() {
    Vector A, B;
    // The source's two vectors may come in either order per component. For example, A.x = 0.2 and
    // B.x = -0.1 give lo.x = -0.1 and hi.x = 0.2.
    source->getMinDisplacement(A);
    source->getMaxDisplacement(B);
    const Vector lo(std::min(A.x, B.x), std::min(A.y, B.y), std::min(A.z, B.z));
    const Vector hi(std::max(A.x, B.x), std::max(A.y, B.y), std::max(A.z, B.z));
    // The root's edges, because pieces are displaced along the root's edges, not their own.
    const Vector* r = root->positions;
    bbox = StaticBox();
    boundDisplacedCorners(bbox, positions, normals, r[1] - r[0], r[2] - r[0], lo, hi);
    widenRelative(bbox);
}

void StaticDisplacedTriangle::getBBox(StaticBox& out) { out = bbox; }

void StaticDisplacedTriangle::splitBBox(int axis, float position, StaticBox* left, StaticBox* right) {
    splitStaticBox(bbox, axis, position, left, right);
}

int64_t StaticDisplacedTriangle::generate(PrimitiveRegistry* registry, TriangleSink* sink, int threadIndex, int mode,
                                          bool makeCellTable, TriangleVisitor* visitor) {
    // One cut: the pieces are kept, so the ids reserved for them and the
    // pieces made always agree.
    int count = 0;
    // Counts and keeps the pieces, so the ids reserved below match exactly what is made.
    CountTrisCb found(this, &count);
    found.splitMode = source->getSplitMode();
    found.corners = positions;
    found.startDepth = cutDepth;
    subdivideDisplaced(&found, kIdentity[0], kIdentity[1], kIdentity[2], 0);
    // Reserves only in modes 0 and 1, and only without a range or when the cut outgrew it. For
    // example, with 40 reserved, a cut of 35 keeps the range, while a cut of 50 reserves 50 new
    // ids. The registry is preferred over the sink.
    if ((mode == 0 || mode == 1) && (baseId == -1 || count > reservedCount)) {
        if (registry) baseId = registry->reserveIds(count);
        else if (sink) baseId = sink->reserveIds(count);
        if (registry || sink) reservedCount = count;
    }
    // next starts at 0, so the ids run from baseId to baseId + count - 1.
    EmitTrisCb make;
    make.splitMode = found.splitMode;
    make.corners = positions;
    make.startDepth = cutDepth;
    make.triangle = this;
    make.threadIndex = threadIndex;
    make.mode = mode;
    make.sink = sink;
    make.makeCellTable = makeCellTable;
    make.visitor = visitor;
    for (const DisplacedPiece& p : found.pieces) make.emitPiece(p);
    // Only mode 0 registers pieces and reports memory.
    if (mode != 0) return 0;
    // Bytes are the registered counts times the per-kind sizes. For example, 10 sub-triangles and
    // 2 deferred triangles give 2800 + 496 = 3296.
    const int64_t subs = registerAll(subTriangles, registry, threadIndex);
    const int64_t defs = registerAll(deferred, registry, threadIndex);
    return kSubTriangleBytes * subs + kDeferredBytes * defs;
}

int64_t StaticDisplacedTriangle::createSubPrimitives(PrimitiveRegistry* registry, int threadIndex) {
    return expandDisplacedOnce(*this, registry, threadIndex, false, nullptr);
}

int64_t StaticDisplacedTriangle::generateToSink(TriangleSink* sink, int threadIndex, bool makeCellTable,
                                                TriangleVisitor* visitor) {
    expandDisplacedToSink(*this, sink, threadIndex, makeCellTable, visitor);
    return 0;
}

void StaticDisplacedTriangle::generateOnly(int threadIndex, bool makeCellTable) {
    expandDisplacedOnly(*this, threadIndex, makeCellTable, nullptr);
}

int64_t StaticDisplacedTriangle::destroySubPrimitives(PrimitiveRegistry* registry, int threadIndex) {
    // Clears the expansion state before the pieces go.
    flags &= ~uint32_t(DISPLACED_EXPANDED | DISPLACED_TO_SINK | DISPLACED_UNREGISTERED);
    // Children first: what a piece registered goes before the piece does.
    int64_t memory = 0;
    // Only expanded children have pieces to collapse; their memory is added.
    for (StaticDisplacedSubTriangle* s = subTriangles.head; s; s = s->next)
        if (s->flags & DISPLACED_EXPANDED) memory += s->collapse(0, threadIndex, registry);
    for (StaticDisplacedTriangle* d = deferred.head; d; d = d->next)
        if (d->flags & DISPLACED_EXPANDED) memory += d->collapse(0, threadIndex, registry);
    const int64_t subs = unregisterAndFreeAll(subTriangles, registry, threadIndex);
    const int64_t defs = unregisterAndFreeAll(deferred, registry, threadIndex);
    // The tree covers the pieces just freed. Nulling it keeps the destructor from deleting it
    // again.
    delete subFaceTree;
    subFaceTree = nullptr;
    return memory + kSubTriangleBytes * subs + kDeferredBytes * defs;
}

bool StaticDisplacedTriangle::hasTriangles() const {
    // Registry expansion leaves neither bit set, so it reports false. An expanded tree holds
    // triangles only if every piece does.
    if (!(flags & (DISPLACED_TO_SINK | DISPLACED_UNREGISTERED))) return false;
    for (const StaticDisplacedSubTriangle* s = subTriangles.head; s; s = s->next)
        if (!s->hasTriangles()) return false;
    for (const StaticDisplacedTriangle* d = deferred.head; d; d = d->next)
        if (!d->hasTriangles()) return false;
    return true;
}

double StaticDisplacedTriangle::getArea() const {
    // One piece without triangles makes the whole area 0.
    if (!hasTriangles()) return 0.0;
    double a = 0.0;
    for (const StaticDisplacedSubTriangle* s = subTriangles.head; s; s = s->next) a += s->getArea();
    for (const StaticDisplacedTriangle* d = deferred.head; d; d = d->next) a += d->getArea();
    return a;
}

int64_t StaticDisplacedTriangle::countTriangles() const {
    int64_t n = 0;
    for (const StaticDisplacedSubTriangle* s = subTriangles.head; s; s = s->next) n += s->countTriangles();
    for (const StaticDisplacedTriangle* d = deferred.head; d; d = d->next) n += d->countTriangles();
    return n;
}

int64_t StaticDisplacedTriangle::countVertices() const {
    int64_t n = 0;
    for (const StaticDisplacedSubTriangle* s = subTriangles.head; s; s = s->next) {
        // A grid of n = 2^L segments per edge has (n + 1)(n + 2) / 2 vertices; L = 4 gives 17 * 18
        // / 2 = 153. Vertices on an edge shared by two pieces are counted once for each piece.
        const int64_t segs = int64_t(1) << s->getLevel();
        n += (segs + 1) * (segs + 2) / 2;
    }
    for (const StaticDisplacedTriangle* d = deferred.head; d; d = d->next) n += d->countVertices();
    return n;
}

void StaticDisplacedTriangle::enumerateChildren(PrimitiveVisitor* visitor) {
    // Deferred triangles are walked through their children only, so they get no begin or end of
    // their own.
    for (StaticDisplacedTriangle* d = deferred.head; d; d = d->next) d->enumerateChildren(visitor);
    for (StaticDisplacedSubTriangle* s = subTriangles.head; s; s = s->next) s->enumerate(visitor);
}

void StaticDisplacedTriangle::enumerate(PrimitiveVisitor* visitor) {
    // Only this call brackets the children with begin and end.
    visitor->begin(this);
    enumerateChildren(visitor);
    visitor->end(this);
}

} // namespace ZkUtils
