// Creases and corners of a subdivision surface as the channels the voxel
// subdivider reads: CH_CREASE_EDGES (vertex pairs) with CH_CREASE_WEIGHTS
// (one sharpness per pair), CH_CORNER_VERTICES with CH_CORNER_WEIGHTS (one
// sharpness per corner). Each property is read at the floor sample of t over
// its own time sampling.
//
// The file stores a crease as a chain of vertices (".creaseLengths" gives
// each chain's length) with one sharpness per chain. readCreases splits each
// chain of n vertices into its n - 1 edges, every edge taking the chain's
// sharpness; chains of fewer than two vertices give no edge. Without chain
// lengths the indices are taken as pairs when there are exactly two per
// sharpness.
//
// Everything from the file is checked: every vertex below numVertices, the
// chain lengths not negative and adding up to the index count, one sharpness
// per chain (or per corner). What does not fit gives no channels (false);
// the voxel is built without them. A sample that cannot be read (a damaged
// block) throws: the build fails with the reason.
#pragma once

#include "alembic_reader/schema/mesh_schema.h"
#include "meshfile/voxels/meshvoxel.h"

namespace ZkUtils {

bool readCreases(const SubDSchema& schema, double t, int numVertices, MeshChannel& edges, MeshChannel& weights);
bool readCorners(const SubDSchema& schema, double t, int numVertices, MeshChannel& vertices, MeshChannel& weights);

} // namespace ZkUtils
