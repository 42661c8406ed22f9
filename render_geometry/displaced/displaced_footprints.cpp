// The sub-face tree of a displaced triangle: each piece's footprint in the
// root triangle's barycentric plane (scaled by 128), and the lookup of the
// piece that covers a root point by a ray along +z through that plane.
#include "render_geometry/displaced/displaced_triangle.h"
#include "render_geometry/displaced/sd_tree.h"

#include <cmath>

namespace ZkUtils {

namespace {

constexpr float kFootprintScale = 128.0f;

} // namespace

void StaticDisplacedTriangle::addSubFaces(StaticDisplacedSubTriangleTree* tree) {
    const float s = kFootprintScale;
    for (StaticDisplacedSubTriangle* sub = subTriangles.head; sub; sub = sub->next) {
        const Vector* c = sub->corners;
        SubFace f;
        f.p[0] = s * c[0].y;
        f.p[1] = s * c[0].z;
        f.e1[0] = s * c[1].y - s * c[0].y;
        f.e1[1] = s * c[1].z - s * c[0].z;
        f.e1[2] = 0.0f;
        f.e2[0] = s * c[2].y - s * c[0].y;
        f.e2[1] = s * c[2].z - s * c[0].z;
        f.e2[2] = 0.0f;
        const float det = f.e1[0] * f.e2[1] - f.e1[1] * f.e2[0];
        if (std::fabs(det) < 1e-12f) continue;
        // Mirrored footprints lie just below the others, so a ray along +z
        // meets them first.
        f.p[2] = det >= 0.0f ? 0.0f : -0.5f / s;
        f.n[0] = f.n[1] = 0.0;
        f.n[2] = double(f.e1[0]) * f.e2[1] - double(f.e1[1]) * f.e2[0];
        f.id = 0;
        f.payload = sub;
        tree->addFace(f);
    }
    for (StaticDisplacedTriangle* d = deferred.head; d; d = d->next) d->addSubFaces(tree);
}

void StaticDisplacedTriangle::buildSubFaceTree(ThreadManager* threads) {
    delete subFaceTree;
    subFaceTree = new StaticDisplacedSubTriangleTree();
    addSubFaces(subFaceTree);
    subFaceTree->build(nullptr, threads, true);
}

StaticDisplacedSubTriangle* StaticDisplacedTriangle::findSubTriangle(const Vector& g) const {
    if (!subFaceTree) return nullptr;
    const float s = kFootprintScale;
    const double origin[3] = {double(s * g.y), double(s * g.z), double(s * -0.1f)};
    const float direction[3] = {0.0f, 0.0f, 1.0f};
    SDTreeHit hit;
    if (!subFaceTree->intersect(origin, direction, 0.0, double(s * 0.4f), &hit, 0, 0, 1)) return nullptr;
    return static_cast<StaticDisplacedSubTriangle*>(hit.face->payload);
}

} // namespace ZkUtils
