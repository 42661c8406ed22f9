// Preview simplification entry: the one call that reduces a simplifier mesh
// for the exporter's preview.
//
// Contract: makeSimplifier makes the simplifier of a preview type (1 vertex
// clustering, 2 edge collapse, 3 clustering to four times the target followed
// by edge collapse; anything else, including face skipping 0, gives null).
// simplifyMesh runs that simplifier once over the mesh and returns true; it
// returns false and leaves the mesh untouched for an unknown type, a null
// mesh or a mesh with a position that is not a finite number. Memory that
// runs out throws std::bad_alloc (never a preview left as it was).
#pragma once

#include "meshfile/simplifiers/simplifier_mesh.h"

enum PreviewType : int {
    PREVIEW_FACE_SKIPPING = 0,
    PREVIEW_VERTEX_CLUSTERING = 1,
    PREVIEW_EDGE_COLLAPSE = 2,
    PREVIEW_REFINED_CLUSTERING = 3,
};

class CombinedSimplifier : public ZkUtils::Simplifier {
public:
    explicit CombinedSimplifier(SimplifierMesh* mesh) : ZkUtils::Simplifier(mesh) {}
    ~CombinedSimplifier() override;
    void simplify(int targetFaces) override;
};

// New simplifier over m (the caller deletes it), numThreads 0; null for a type
// other than 1, 2 or 3.
ZkUtils::Simplifier* makeSimplifier(SimplifierMesh* m, int type);

bool simplifyMesh(SimplifierMesh* m, int type, int targetFaces);
