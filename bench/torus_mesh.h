// Procedural test mesh shared by the simplifier benchmarks.
#pragma once

#include <cmath>

#include "tests/meshfile/simplify_support.h"

namespace simplify_bench {

// A torus of 1000 x 500 quads (1,000,000 triangles) with smooth bumps.
inline simplify_test::Mesh bumpyTorus() {
    // nu steps u around the ring, and nv steps v around the tube. The vertex for (i, j) lands at
    // index i * nv + j.
    const int nu = 1000, nv = 500;
    const double pi = 3.14159265358979323846;
    simplify_test::Mesh m;
    m.vertices.reserve((size_t)nu * nv);
    for (int i = 0; i < nu; ++i) {
        const double u = 2 * pi * i / nu;
        for (int j = 0; j < nv; ++j) {
            const double v = 2 * pi * j / nv;
            // The tube radius is 0.35, varied by bumps of at most 0.04 and 0.01, so it stays
            // between 0.30 and 0.40.
            const double r = 0.35 + 0.04 * std::sin(7 * u + 3 * v) * std::cos(5 * v - 2 * u) + 0.01 * std::sin(31 * u);
            const double ring = 1.0 + r * std::cos(v);
            m.vertices.push_back(
                ZkUtils::Vector((float)(ring * std::cos(u)), (float)(ring * std::sin(u)), (float)(r * std::sin(v))));
        }
    }
    m.faces.reserve((size_t)nu * nv * 6);
    for (int i = 0; i < nu; ++i)
        for (int j = 0; j < nv; ++j) {
            // The modulo makes the last row and column join the first, so there are no seam
            // vertices. Each of the 500,000 quads becomes triangles a,b,d and a,d,c, which gives
            // 1,000,000 triangles.
            const int a = i * nv + j, b = ((i + 1) % nu) * nv + j;
            const int c = i * nv + (j + 1) % nv, d = ((i + 1) % nu) * nv + (j + 1) % nv;
            const int f[6] = {a, b, d, a, d, c};
            m.faces.insert(m.faces.end(), f, f + 6);
        }
    return m;
}

}  // namespace simplify_bench
