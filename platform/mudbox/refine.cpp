// Catmull-Clark refinement with a fixed child order, for the scene builder.
//
// E. Catmull, J. Clark: Recursively generated B-spline surfaces on arbitrary
// topological meshes (1978). Boundaries use the cubic B-spline curve rule.
// The numbering of new vertices and map coordinates (face by face: the sides'
// new midpoints, then the centre) and the child order are what the exporter
// relies on to walk levels without asking the host for parent links.
#include "platform/mudbox/refine.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

namespace mudbox {
namespace refine {

namespace {

Vector average(const Vector& a, const Vector& b) {
    return (a + b) * 0.5f;
}

}  // namespace

void validate(const MeshData& m) {
    auto fail = [](const std::string& what) { throw std::invalid_argument("mesh data: " + what); };
    if (m.sides != 3 && m.sides != 4) fail("faces must have 3 or 4 sides");
    if (m.faces.size() % m.sides != 0) fail("face array is not a whole number of faces");
    const size_t nf = m.faces.size() / m.sides;
    for (size_t f = 0; f < nf; ++f) {
        const unsigned* c = &m.faces[f * m.sides];
        for (unsigned i = 0; i < m.sides; ++i) {
            if (c[i] >= m.positions.size()) fail("face " + std::to_string(f) + " uses a missing vertex");
            for (unsigned j = 0; j < i; ++j)
                if (c[i] == c[j]) fail("face " + std::to_string(f) + " uses a vertex twice");
        }
    }
    if (m.tcs.empty() != m.faceTCs.empty()) fail("map coordinates need their face indices");
    if (!m.faceTCs.empty()) {
        if (m.faceTCs.size() != m.faces.size()) fail("map face indices do not match the faces");
        for (unsigned t : m.faceTCs)
            if (t >= m.tcs.size()) fail("a face uses a missing map coordinate");
    }
}

std::vector<unsigned> adjacency(const MeshData& m, std::pair<size_t, size_t>* repeat) {
    // Every side is listed under its lower vertex (count, prefix sum, fill in
    // side order); one walk per vertex then pairs each side with its reverse
    // through two stamped tables indexed by the other vertex. Linear in the
    // sides, whatever the valences.
    const unsigned s = m.sides;
    const size_t sideCount = m.faces.size();
    const size_t nv = m.positions.size();
    std::vector<unsigned> adj(sideCount, kNone);
    auto ends = [&](size_t slot, unsigned& a, unsigned& b) {
        const size_t f = slot / s, k = slot % s;
        a = m.faces[slot];
        b = m.faces[f * s + (k + 1) % s];
    };
    std::vector<unsigned> first(nv + 1, 0);
    for (size_t slot = 0; slot < sideCount; ++slot) {
        unsigned a, b;
        ends(slot, a, b);
        ++first[std::min(a, b) + 1];
    }
    for (size_t v = 0; v < nv; ++v) first[v + 1] += first[v];
    std::vector<unsigned> listed(sideCount);
    {
        std::vector<unsigned> fill(first.begin(), first.end() - 1);
        for (size_t slot = 0; slot < sideCount; ++slot) {
            unsigned a, b;
            ends(slot, a, b);
            listed[fill[std::min(a, b)]++] = unsigned(slot);
        }
    }
    // Per other vertex w: the side v -> w (up) and w -> v (down) met under
    // the current lower vertex v, valid while stamp[w] == v + 1.
    std::vector<unsigned> stamp(nv, 0), up(nv), down(nv);
    size_t repeated = sideCount, before = 0;  // the first side in face order that repeats a directed side, and the one it repeats
    for (size_t v = 0; v < nv; ++v) {
        for (unsigned i = first[v]; i < first[v + 1]; ++i) {
            const unsigned slot = listed[i];
            unsigned a, b;
            ends(slot, a, b);
            const unsigned w = a == v ? b : a;
            if (stamp[w] != v + 1) {
                stamp[w] = unsigned(v + 1);
                up[w] = down[w] = kNone;
            }
            unsigned& same = a == v ? up[w] : down[w];
            if (same != kNone) {
                if (slot < repeated) {
                    repeated = slot;
                    before = same;
                }
                continue;
            }
            same = slot;
            const unsigned reverse = a == v ? down[w] : up[w];
            if (reverse != kNone) {
                adj[slot] = reverse;
                adj[reverse] = slot;
            }
        }
    }
    if (repeat) {
        *repeat = repeated < sideCount ? std::make_pair(repeated, before) : std::make_pair(kNoSide, kNoSide);
    } else if (repeated < sideCount) {
        unsigned a, b;
        ends(repeated, a, b);
        throw std::invalid_argument("mesh data: side " + std::to_string(a) + "-" + std::to_string(b) +
                                    " is used twice in one direction (non-manifold or "
                                    "inconsistent orientation)");
    }
    return adj;
}

MeshData catmullClark(const MeshData& m, const std::vector<unsigned>& adj) {
    const unsigned s = m.sides;
    const size_t nf = m.faces.size() / s;
    const size_t nv = m.positions.size();
    const bool hasTC = !m.tcs.empty();

    // Face points.
    std::vector<Vector> facePoint(nf);
    for (size_t f = 0; f < nf; ++f) {
        Vector sum;
        for (unsigned k = 0; k < s; ++k) sum += m.positions[m.faces[f * s + k]];
        facePoint[f] = sum * (1.0f / float(s));
    }

    // Numbering: old vertices, then per face its new edge points and its centre.
    MeshData out;
    out.sides = 4;
    out.positions.assign(nv, Vector());
    std::vector<unsigned> edgeIndex(m.faces.size(), kNone), centreIndex(nf);
    std::vector<unsigned> tcEdgeIndex(hasTC ? m.faces.size() : 0, kNone), tcCentreIndex(hasTC ? nf : 0);
    if (hasTC) out.tcs = m.tcs;
    for (size_t f = 0; f < nf; ++f) {
        for (unsigned k = 0; k < s; ++k) {
            const size_t slot = f * s + k;
            const unsigned a = m.faces[slot], b = m.faces[f * s + (k + 1) % s];
            const unsigned n = adj[slot];
            const bool earlier = n != kNone && n / s < f;
            if (earlier) {
                edgeIndex[slot] = edgeIndex[n];
            } else {
                edgeIndex[slot] = unsigned(out.positions.size());
                out.positions.push_back(
                    n != kNone ? (m.positions[a] + m.positions[b] + facePoint[f] + facePoint[n / s]) * 0.25f
                               : average(m.positions[a], m.positions[b]));
            }
            if (hasTC) {
                const unsigned ta = m.faceTCs[slot], tb = m.faceTCs[f * s + (k + 1) % s];
                bool shared = false;
                if (earlier) {
                    const unsigned q = n / s, r = n % s;
                    const unsigned qa = m.faceTCs[q * s + r], qb = m.faceTCs[q * s + (r + 1) % s];
                    shared = (ta == qa && tb == qb) || (ta == qb && tb == qa);
                }
                if (shared) {
                    tcEdgeIndex[slot] = tcEdgeIndex[n];
                } else {
                    tcEdgeIndex[slot] = unsigned(out.tcs.size());
                    out.tcs.push_back(
                        {(m.tcs[ta].u + m.tcs[tb].u) * 0.5f, (m.tcs[ta].v + m.tcs[tb].v) * 0.5f});
                }
            }
        }
        centreIndex[f] = unsigned(out.positions.size());
        out.positions.push_back(facePoint[f]);
        if (hasTC) {
            TC c;
            for (unsigned k = 0; k < s; ++k) {
                c.u += m.tcs[m.faceTCs[f * s + k]].u;
                c.v += m.tcs[m.faceTCs[f * s + k]].v;
            }
            c.u *= 1.0f / float(s);
            c.v *= 1.0f / float(s);
            tcCentreIndex[f] = unsigned(out.tcs.size());
            out.tcs.push_back(c);
        }
    }

    // Vertex points.
    std::vector<Vector> faceSum(nv), edgeSum(nv), boundarySum(nv);
    std::vector<unsigned> faceCount(nv, 0), edgeCount(nv, 0), boundaryCount(nv, 0);
    for (size_t f = 0; f < nf; ++f)
        for (unsigned k = 0; k < s; ++k) {
            const size_t slot = f * s + k;
            const unsigned a = m.faces[slot], b = m.faces[f * s + (k + 1) % s];
            faceSum[a] += facePoint[f];
            ++faceCount[a];
            const unsigned n = adj[slot];
            if (n == kNone) {
                boundarySum[a] += m.positions[b];
                boundarySum[b] += m.positions[a];
                ++boundaryCount[a];
                ++boundaryCount[b];
            }
            if (n == kNone || n / s > f) {  // each edge once
                const Vector mid = average(m.positions[a], m.positions[b]);
                edgeSum[a] += mid;
                edgeSum[b] += mid;
                ++edgeCount[a];
                ++edgeCount[b];
            }
        }
    for (size_t v = 0; v < nv; ++v) {
        const Vector& p = m.positions[v];
        if (boundaryCount[v] == 0 && faceCount[v] > 0 && faceCount[v] == edgeCount[v]) {
            const float n = float(faceCount[v]);
            const Vector q = faceSum[v] * (1.0f / n), r = edgeSum[v] * (1.0f / n);
            out.positions[v] = (q + r * 2.0f + p * (n - 3.0f)) * (1.0f / n);
        } else if (boundaryCount[v] == 2) {
            out.positions[v] = (boundarySum[v] + p * 6.0f) * 0.125f;
        } else {
            out.positions[v] = p;  // isolated or non-manifold vertex: kept
        }
    }

    // Children.
    out.faces.reserve(nf * 4 * (s == 4 ? 4 : 3));
    if (hasTC) out.faceTCs.reserve(out.faces.capacity());
    auto addChildren = [](std::vector<unsigned>& dst, const unsigned* c, const unsigned* mid, unsigned centre,
                          unsigned sides) {
        if (sides == 4) {
            const unsigned q[16] = {c[0],   mid[0], centre, mid[3], mid[0], c[1],   mid[1], centre,
                                    mid[3], centre, mid[2], c[3],   centre, mid[1], c[2],   mid[2]};
            dst.insert(dst.end(), q, q + 16);
        } else {
            for (unsigned k = 0; k < 3; ++k) {
                const unsigned q[4] = {c[k], mid[k], centre, mid[(k + 2) % 3]};
                dst.insert(dst.end(), q, q + 4);
            }
        }
    };
    for (size_t f = 0; f < nf; ++f) {
        addChildren(out.faces, &m.faces[f * s], &edgeIndex[f * s], centreIndex[f], s);
        if (hasTC) addChildren(out.faceTCs, &m.faceTCs[f * s], &tcEdgeIndex[f * s], tcCentreIndex[f], s);
    }
    return out;
}

std::vector<Vector> vertexNormals(const MeshData& m) {
    const unsigned s = m.sides;
    // Face normals from edge vectors relative to the face's first corner, in
    // double: products of absolute single-precision positions far from the
    // origin cancel each other and leave mostly rounding noise. The sums are
    // normalised once, at the end.
    struct D {
        double x = 0, y = 0, z = 0;
    };
    std::vector<D> sum(m.positions.size());
    for (size_t f = 0; f < m.faces.size() / s; ++f) {
        const unsigned* c = &m.faces[f * s];
        const Vector& o = m.positions[c[0]];
        auto rel = [&](unsigned k) {
            const Vector& p = m.positions[c[k]];
            return D{double(p.x) - o.x, double(p.y) - o.y, double(p.z) - o.z};
        };
        D area;  // twice the area times the unit normal, summed over a fan
        for (unsigned k = 1; k + 1 < s; ++k) {
            const D a = rel(k), b = rel(k + 1);
            area.x += a.y * b.z - a.z * b.y;
            area.y += a.z * b.x - a.x * b.z;
            area.z += a.x * b.y - a.y * b.x;
        }
        for (unsigned k = 0; k < s; ++k) {
            D& n = sum[c[k]];
            n.x += area.x;
            n.y += area.y;
            n.z += area.z;
        }
    }
    std::vector<Vector> n(m.positions.size());
    for (size_t i = 0; i < n.size(); ++i) {
        const D& v = sum[i];
        const double len = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
        if (len > 0.0) n[i] = Vector(float(v.x / len), float(v.y / len), float(v.z / len));
    }
    return n;
}

}  // namespace refine
}  // namespace mudbox
