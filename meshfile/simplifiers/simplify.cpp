// Preview simplification entry and the combined simplifier.
#include "meshfile/simplifiers/simplify.h"

#include <cmath>

#include <climits>
#include <new>

#include "meshfile/simplifiers/clustering_simplifier.h"
#include "meshfile/simplifiers/edge_collapse_simplifier.h"

CombinedSimplifier::~CombinedSimplifier() {}

void CombinedSimplifier::simplify(int targetFaces) {
    // Four times the target, held at the largest int (any such target exceeds
    // every face count, which leaves the clustering pass without effect).
    const int clusterTarget = targetFaces > INT_MAX / 4 ? INT_MAX : targetFaces * 4;
    {
        ClusteringSimplifier clustering(mesh);
        clustering.simplify(clusterTarget);
    }
    {
        EdgeCollapseSimplifier collapse(mesh);
        collapse.simplify(targetFaces);
    }
}

ZkUtils::Simplifier* makeSimplifier(SimplifierMesh* m, int type) {
    ZkUtils::Simplifier* s = nullptr;
    switch (type) {
    case PREVIEW_VERTEX_CLUSTERING:
        s = new ClusteringSimplifier(m);
        break;
    case PREVIEW_EDGE_COLLAPSE:
        s = new EdgeCollapseSimplifier(m);
        break;
    case PREVIEW_REFINED_CLUSTERING:
        s = new CombinedSimplifier(m);
        break;
    default:
        return nullptr;
    }
    if (s)
        s->numThreads = 0;
    return s;
}

bool simplifyMesh(SimplifierMesh* m, int type, int targetFaces) {
    if (!m)
        return false;
    // Positions that are not finite have no place in the unit cube the
    // simplifiers work in: nothing is made of them.
    for (int i = 0; i < m->vertices.count; ++i) {
        const ZkUtils::Vector& v = m->vertices.data[i];
        if (!std::isfinite(v.x) || !std::isfinite(v.y) || !std::isfinite(v.z))
            return false;
    }
    ZkUtils::Simplifier* s = makeSimplifier(m, type);
    if (!s)
        return false;
    s->simplify(targetFaces);
    delete s;
    return true;
}
