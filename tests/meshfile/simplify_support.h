// Helpers for the simplifier tests: OBJ loading, small fixtures, and a sampled
// distance from one triangle surface to another.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "meshfile/simplifiers/simplifier_mesh.h"

namespace simplify_test {

// A plain mesh used by the tests to load, build and compare meshes.
struct Mesh {
    std::vector<ZkUtils::Vector> vertices;
    std::vector<int> faces;  // three indices a triangle
    // Integer division: one or two trailing indices do not count as a face.
    int numFaces() const { return (int)faces.size() / 3; }
};

// ZK_TESTDATA_DIR has to be defined when the tests are compiled.
inline std::string meshPath(const char* name) { return std::string(ZK_TESTDATA_DIR) + "/meshes/" + name; }

// Positions and faces of an OBJ file; polygons are split into fans.
inline bool loadObj(const std::string& path, Mesh& out) {
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f)
        return false;
    // A line longer than 4095 characters is read in pieces, and each piece is parsed as a line of
    // its own.
    char line[4096];
    while (std::fgets(line, sizeof(line), f)) {
        // "v " lines only: vt and vn have a letter after the v, so they are skipped.
        if (line[0] == 'v' && line[1] == ' ') {
            float x, y, z;
            // Lines with fewer than three numbers add no vertex.
            if (std::sscanf(line + 2, "%f %f %f", &x, &y, &z) == 3)
                out.vertices.push_back(ZkUtils::Vector(x, y, z));
        } else if (line[0] == 'f' && line[1] == ' ') {
            std::vector<int> poly;
            char* p = line + 2;
            while (*p) {
                while (*p == ' ' || *p == '\t')
                    ++p;
                if (!*p || *p == '\n' || *p == '\r')
                    break;
                char* end;
                // strtol stops at the first '/', so "3/7/2" gives 3.
                long v = std::strtol(p, &end, 10);
                if (end == p)
                    break;
                // OBJ indices start at 1, and negative ones count back from the vertices read so
                // far: with 10 vertices, 4 gives 3 and -1 gives 9.
                int index = v < 0 ? (int)out.vertices.size() + (int)v : (int)v - 1;
                poly.push_back(index);
                p = end;
                // Skips the rest of the token, such as "/7/2".
                while (*p && *p != ' ' && *p != '\t' && *p != '\n')
                    ++p;
            }
            // Fan split: a b c d gives (a,b,c) and (a,c,d); fewer than three indices give no face.
            for (size_t k = 2; k < poly.size(); ++k) {
                out.faces.push_back(poly[0]);
                out.faces.push_back(poly[k - 1]);
                out.faces.push_back(poly[k]);
            }
        }
    }
    std::fclose(f);
    // Adds to out without clearing it; a file that opens but has no vertices still returns false.
    return !out.vertices.empty();
}

// Adds every vertex, then every face as a pointer to its three indices, with the remaining
// arguments zero.
inline void fill(SimplifierMesh& sm, const Mesh& m) {
    for (const auto& v : m.vertices)
        sm.addVertex(v);
    for (int i = 0; i < m.numFaces(); ++i)
        sm.addFace(&m.faces[3 * i], 0, 0, 0);
}

// Copies vertices and face corners back out in mesh order.
inline Mesh extract(const SimplifierMesh& sm) {
    Mesh m;
    for (int i = 0; i < sm.vertices.count; ++i)
        m.vertices.push_back(sm.vertices.data[i]);
    for (int i = 0; i < sm.faces.count; ++i)
        for (int k = 0; k < 3; ++k)
            m.faces.push_back(sm.faces.data[i].vertices[k]);
    return m;
}

// An open n x n grid of squares over [0,1]^2 at z = 0, each square split in two.
inline Mesh flatGrid(int n) {
    Mesh m;
    for (int y = 0; y <= n; ++y)
        for (int x = 0; x <= n; ++x)
            m.vertices.push_back(ZkUtils::Vector((float)x / n, (float)y / n, 0.0f));
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            // For n = 2 at the first square, a = 0, b = 1, c = 3 and d = 4; (a,b,d) runs (0,0),
            // (1,0), (1,1), so it faces +z.
            int a = y * (n + 1) + x, b = a + 1, c = a + n + 1, d = c + 1;
            int f[6] = {a, b, d, a, d, c};
            m.faces.insert(m.faces.end(), f, f + 6);
        }
    return m;
}

// A closed UV sphere of radius 1.
inline Mesh sphere(int rings, int segments) {
    Mesh m;
    const double pi = 3.14159265358979323846;
    // Vertex 0 is the north pole; rings 1 to rings-1 follow with segments vertices each, then the
    // south pole.
    m.vertices.push_back(ZkUtils::Vector(0, 0, 1));
    for (int r = 1; r < rings; ++r) {
        double t = pi * r / rings;
        for (int s = 0; s < segments; ++s) {
            double p = 2 * pi * s / segments;
            m.vertices.push_back(ZkUtils::Vector((float)(std::sin(t) * std::cos(p)), (float)(std::sin(t) * std::sin(p)),
                                                 (float)std::cos(t)));
        }
    }
    m.vertices.push_back(ZkUtils::Vector(0, 0, -1));
    const int south = (int)m.vertices.size() - 1;
    // Wraps s modulo segments, so s + 1 on the last segment closes the ring back to its first
    // vertex.
    auto ring = [segments](int r, int s) { return 1 + (r - 1) * segments + (s % segments); };
    for (int s = 0; s < segments; ++s) {
        int f[3] = {0, ring(1, s), ring(1, s + 1)};
        m.faces.insert(m.faces.end(), f, f + 3);
    }
    for (int r = 1; r < rings - 1; ++r)
        for (int s = 0; s < segments; ++s) {
            int a = ring(r, s), b = ring(r, s + 1), c = ring(r + 1, s), d = ring(r + 1, s + 1);
            // Quads between ring r and r+1 use the same winding as the north cap.
            int f[6] = {a, c, d, a, d, b};
            m.faces.insert(m.faces.end(), f, f + 6);
        }
    for (int s = 0; s < segments; ++s) {
        // The south cap reverses the ring order so its faces keep facing outward.
        int f[3] = {south, ring(rings - 1, s + 1), ring(rings - 1, s)};
        m.faces.insert(m.faces.end(), f, f + 3);
    }
    return m;
}

struct Box {
    // Starts inverted so that the first point sets both bounds; an empty mesh leaves it inverted.
    double lo[3] = {1e30, 1e30, 1e30}, hi[3] = {-1e30, -1e30, -1e30};
    double diagonal() const {
        double d = 0;
        for (int a = 0; a < 3; ++a)
            d += (hi[a] - lo[a]) * (hi[a] - lo[a]);
        return std::sqrt(d);
    }
};

inline Box boxOf(const Mesh& m) {
    Box b;
    for (const auto& v : m.vertices) {
        const float c[3] = {v.x, v.y, v.z};
        for (int a = 0; a < 3; ++a) {
            b.lo[a] = std::min(b.lo[a], (double)c[a]);
            b.hi[a] = std::max(b.hi[a], (double)c[a]);
        }
    }
    return b;
}

struct P3 {
    double x, y, z;
};
inline P3 p3(const ZkUtils::Vector& v) { return {v.x, v.y, v.z}; }
inline P3 sub(P3 a, P3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline double dot(P3 a, P3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

// Squared distance from p to triangle abc (closest-point regions).
inline double pointTriangleDistance2(P3 p, P3 a, P3 b, P3 c) {
    P3 ab = sub(b, a), ac = sub(c, a), ap = sub(p, a);
    double d1 = dot(ab, ap), d2 = dot(ac, ap);
    auto len2 = [](P3 v) { return dot(v, v); };
    // Both projections are non-positive, so a is the closest point.
    if (d1 <= 0 && d2 <= 0)
        return len2(ap);
    P3 bp = sub(p, b);
    double d3 = dot(ab, bp), d4 = dot(ac, bp);
    if (d3 >= 0 && d4 <= d3)
        return len2(bp);
    double vc = d1 * d4 - d3 * d2;
    // Inside edge ab's region: v is the fraction along ab, d1 / (d1 - d3).
    if (vc <= 0 && d1 >= 0 && d3 <= 0) {
        double v = d1 / (d1 - d3);
        return len2(sub(ap, {ab.x * v, ab.y * v, ab.z * v}));
    }
    P3 cp = sub(p, c);
    double d5 = dot(ab, cp), d6 = dot(ac, cp);
    if (d6 >= 0 && d5 <= d6)
        return len2(cp);
    double vb = d5 * d2 - d1 * d6;
    // Inside edge ac's region, with w the fraction along ac.
    if (vb <= 0 && d2 >= 0 && d6 <= 0) {
        double w = d2 / (d2 - d6);
        return len2(sub(ap, {ac.x * w, ac.y * w, ac.z * w}));
    }
    double va = d3 * d6 - d5 * d4;
    // Inside edge bc's region, with w the fraction from b toward c.
    if (va <= 0 && (d4 - d3) >= 0 && (d5 - d6) >= 0) {
        double w = (d4 - d3) / ((d4 - d3) + (d5 - d6));
        P3 bc = sub(c, b);
        return len2(sub(bp, {bc.x * w, bc.y * w, bc.z * w}));
    }
    // Interior: va, vb and vc act as barycentric weights, and q is the projection of p onto the
    // plane.
    double denom = 1.0 / (va + vb + vc);
    double v = vb * denom, w = vc * denom;
    P3 q = {a.x + ab.x * v + ac.x * w, a.y + ab.y * v + ac.y * w, a.z + ab.z * v + ac.z * w};
    return len2(sub(p, q));
}

// Nearest distance from points to a triangle surface, with the triangles
// binned in a uniform grid and rings of cells searched outwards.
class SurfaceDistance {
public:
    explicit SurfaceDistance(const Mesh& m) : mesh(m) {
        box = boxOf(m);
        const int nf = m.numFaces();
        double ext = 0;
        for (int a = 0; a < 3; ++a)
            ext = std::max(ext, box.hi[a] - box.lo[a]);
        // For example nf = 1000 gives cbrt = 10 and cell = ext / 15; a mesh of coincident points
        // falls back to cell 1.
        cell = ext > 0 ? ext / std::max(1.0, std::cbrt((double)nf) * 1.5) : 1.0;
        for (int a = 0; a < 3; ++a)
            dims[a] = std::max(1, (int)std::ceil((box.hi[a] - box.lo[a]) / cell) + 1);
        for (int i = 0; i < nf; ++i) {
            int lo[3], hi[3];
            for (int a = 0; a < 3; ++a) {
                double mn = 1e30, mx = -1e30;
                for (int k = 0; k < 3; ++k) {
                    const ZkUtils::Vector& v = m.vertices[m.faces[3 * i + k]];
                    double c = a == 0 ? v.x : a == 1 ? v.y : v.z;
                    mn = std::min(mn, c);
                    mx = std::max(mx, c);
                }
                // Each triangle goes into every cell its bounding box overlaps, so a large
                // triangle can sit in many bins.
                lo[a] = coord(mn, a);
                hi[a] = coord(mx, a);
            }
            for (int x = lo[0]; x <= hi[0]; ++x)
                for (int y = lo[1]; y <= hi[1]; ++y)
                    for (int z = lo[2]; z <= hi[2]; ++z)
                        bins[key(x, y, z)].push_back(i);
        }
    }

    // Searches shells of Chebyshev radius r around p's clamped cell and stops once the best
    // distance is within r cells.
    double distance(P3 p) const {
        int c[3] = {coord(p.x, 0), coord(p.y, 1), coord(p.z, 2)};
        double best2 = 1e300;
        const int maxRing = std::max(dims[0], std::max(dims[1], dims[2]));
        for (int r = 0; r <= maxRing; ++r) {
            for (int x = c[0] - r; x <= c[0] + r; ++x)
                for (int y = c[1] - r; y <= c[1] + r; ++y)
                    for (int z = c[2] - r; z <= c[2] + r; ++z) {
                        // Visits only the cells on the shell's surface; inner cells were done in
                        // earlier rings.
                        if (std::max(std::abs(x - c[0]), std::max(std::abs(y - c[1]), std::abs(z - c[2]))) != r)
                            continue;
                        auto it = bins.find(key(x, y, z));
                        if (it == bins.end())
                            continue;
                        for (int f : it->second) {
                            double d2 = pointTriangleDistance2(p, p3(mesh.vertices[mesh.faces[3 * f]]),
                                                               p3(mesh.vertices[mesh.faces[3 * f + 1]]),
                                                               p3(mesh.vertices[mesh.faces[3 * f + 2]]));
                            best2 = std::min(best2, d2);
                        }
                    }
            // Every triangle not yet seen lies at least r cells away.
            if (best2 < 1e300 && std::sqrt(best2) <= r * cell)
                break;
        }
        // If no bin held a triangle, this returns sqrt(1e300).
        return std::sqrt(best2);
    }

private:
    // Points outside the box are clamped into the border cells.
    int coord(double v, int a) const {
        int c = (int)std::floor((v - box.lo[a]) / cell);
        return std::min(std::max(c, 0), dims[a] - 1);
    }
    static long long key(int x, int y, int z) {
        // Offsets each cell coordinate by a million and puts them at bit shifts 42, 21 and 0 of
        // one key.
        return ((long long)(x + 1000000) << 42) ^ ((long long)(y + 1000000) << 21) ^ (long long)(z + 1000000);
    }

    // Only a reference: the mesh must outlive this object.
    const Mesh& mesh;
    Box box;
    double cell;
    int dims[3];
    std::unordered_map<long long, std::vector<int>> bins;
};

// Deterministic points on the surface of m: the corners and centroid of every
// stride-th face plus a fixed pattern of interior points.
inline std::vector<P3> samplePoints(const Mesh& m, int maxSamples) {
    std::vector<P3> pts;
    const int nf = m.numFaces();
    if (nf == 0)
        return pts;
    // For example nf = 10000 and maxSamples = 4000 give stride 10, so 1000 faces times 4 points =
    // 4000 samples.
    const int stride = std::max(1, nf / std::max(1, maxSamples / 4));
    // Weights for corner a, the centroid and two interior points nearer a and c.
    static const double bary[4][3] = {{1, 0, 0}, {1.0 / 3, 1.0 / 3, 1.0 / 3}, {0.6, 0.2, 0.2}, {0.2, 0.2, 0.6}};
    for (int i = 0; i < nf; i += stride) {
        P3 a = p3(m.vertices[m.faces[3 * i]]), b = p3(m.vertices[m.faces[3 * i + 1]]),
           c = p3(m.vertices[m.faces[3 * i + 2]]);
        for (const auto& w : bary)
            pts.push_back({a.x * w[0] + b.x * w[1] + c.x * w[2], a.y * w[0] + b.y * w[1] + c.y * w[2],
                           a.z * w[0] + b.z * w[1] + c.z * w[2]});
    }
    return pts;
}

// Largest sampled distance from the surface of `from` to the surface of `to`.
inline double maxSampledDistance(const Mesh& from, const Mesh& to, int maxSamples = 4000) {
    SurfaceDistance sd(to);
    double worst = 0;
    for (const P3& p : samplePoints(from, maxSamples))
        worst = std::max(worst, sd.distance(p));
    return worst;
}

// Points held in a hashed grid, for "is there a point within tol" queries.
class NearPoints {
public:
    // Cells are tol wide, so any point within tol on each axis lies in the 3x3x3 block of cells
    // around the query.
    NearPoints(const std::vector<ZkUtils::Vector>& points, double tol) : tol(tol) {
        for (const auto& v : points)
            cells[cellKey(cellOf(v.x), cellOf(v.y), cellOf(v.z))].push_back(v);
    }
    bool contains(const ZkUtils::Vector& v) const {
        const long long cx = cellOf(v.x), cy = cellOf(v.y), cz = cellOf(v.z);
        for (long long x = cx - 1; x <= cx + 1; ++x)
            for (long long y = cy - 1; y <= cy + 1; ++y)
                for (long long z = cz - 1; z <= cz + 1; ++z) {
                    auto it = cells.find(cellKey(x, y, z));
                    if (it == cells.end())
                        continue;
                    for (const auto& p : it->second)
                        if (std::fabs(p.x - v.x) <= tol && std::fabs(p.y - v.y) <= tol && std::fabs(p.z - v.z) <= tol)
                            return true;
                }
        return false;
    }

private:
    long long cellOf(float c) const { return (long long)std::floor(c / tol); }
    static long long cellKey(long long x, long long y, long long z) {
        // Different cells can share a key; contains compares coordinates, so a collision only
        // costs extra checks.
        return (x * 73856093LL) ^ (y * 19349663LL) ^ (z * 83492791LL);
    }
    double tol;
    std::unordered_map<long long, std::vector<ZkUtils::Vector>> cells;
};

// True only if every face corner lies in [0, vertices.count).
inline bool indicesValid(const SimplifierMesh& sm) {
    for (int i = 0; i < sm.faces.count; ++i)
        for (int k = 0; k < 3; ++k)
            if (sm.faces.data[i].vertices[k] < 0 || sm.faces.data[i].vertices[k] >= sm.vertices.count)
                return false;
    return true;
}

// False as soon as any coordinate is NaN or infinite.
inline bool positionsFinite(const SimplifierMesh& sm) {
    for (int i = 0; i < sm.vertices.count; ++i) {
        const ZkUtils::Vector& v = sm.vertices.data[i];
        if (!std::isfinite(v.x) || !std::isfinite(v.y) || !std::isfinite(v.z))
            return false;
    }
    return true;
}

// The Stanford bunny, loaded once for all tests of the executable.
inline const Mesh& bunny() {
    static Mesh m;
    static bool loaded = false;
    if (!loaded) {
        // Set before loading, so a missing file is not retried and the mesh stays empty.
        loaded = true;
        loadObj(meshPath("stanford-bunny.obj"), m);
    }
    return m;
}

}  // namespace simplify_test
