// Views of polygon meshes, subdivision surfaces and their face sets.
//
//   PolyMeshSchema  "AbcGeom_PolyMesh_v1": P, .faceIndices, .faceCounts,
//                   optional .velocities, N (normals), uv (map coordinates).
//   SubDSchema      "AbcGeom_SubD_v1": P, .faceIndices, .faceCounts, optional
//                   .velocities, uv, creases (.creaseIndices, .creaseLengths,
//                   .creaseSharpnesses), corners (.cornerIndices,
//                   .cornerSharpnesses), .holes, .scheme.
//   FaceSetSchema   "AbcGeom_FaceSet_v1", a child object of a mesh: .faces.
//
// Use:
//   PolyMeshSchema mesh;
//   if (ErrorChain err = PolyMeshSchema::open(object, mesh)) ... // not a mesh, or mistyped
//   MeshTopologySample topo;
//   if (ErrorChain err = mesh.readTopology(index, topo)) ...     // bad sample: skip it
//   for (int f = 0, k = 0; f < topo.numFaces; k += topo.faceCount(f++))
//       ... topo.faceIndex(k) ... topo.faceIndex(k + topo.faceCount(f) - 1)
//
// Matching (open): the object must match the schema strictly (schema_object.h),
// have a ".geom" compound with ".selfBnds" (float64 x 6 scalar), P (float32 x
// 3 array; matched by type only, never by interpretation, since old files
// store it as "vector"), ".faceIndices" and ".faceCounts" (int32 arrays).
// ".velocities", N (float32 x 3) and uv (float32 x 2), when present, must have
// those types, else the object does not match. Other optional properties of
// another type are treated as absent.
//
// Sample count and time sampling: the time sampling of P; the count of P for
// a poly mesh, the largest count over the schema's own scalar and array
// properties for a subdivision surface. Samples are chosen by index and
// clamped per property.
//
// Face sets: the child objects that match the face-set schema, their names
// sorted by byte value.
//
// Checks on reading: readTopology validates, once per sample, that no face
// count is negative, that the counts add up to the face-index count (in 64
// bits, and at most kMaxChannelCount), and that every face index lies below
// the point count of P at the same index. FaceSetSchema::readFaces checks
// every member below the face count; the crease and corner readers check every
// vertex below the point count. A failing sample reports why and gives
// nothing to index.
#pragma once

#include <string>
#include <vector>

#include "alembic_reader/schema/geom_param.h"

namespace ZkUtils {

// One checked topology sample.
struct MeshTopologySample {
    SampleView faceCounts;   // int32 corners per face
    SampleView faceIndices;  // int32 point per face corner, faces one after another
    int numFaces = 0;
    int numFaceVertices = 0;  // sum of the face counts = face-index count
    int numPoints = 0;        // elements of P at the same sample index
    int numTriangles = 0;     // sum over faces of max(count - 2, 0)

    int faceCount(int f) const { return faceCounts.value<int32_t>(uint64_t(f)); }
    int faceIndex(int k) const { return faceIndices.value<int32_t>(uint64_t(k)); }
};

class FaceSetSchema {
public:
    static bool matches(const ArchiveMetadata& objectMetadata);
    // Binds ".faceset" with ".faces" (int32 array); fails with
    // SCHEMA_ERR_NOT_MATCHING otherwise.
    [[nodiscard]] static ErrorChain open(const ArchiveObject& object, FaceSetSchema& out);

    bool valid() const { return faces_.valid(); }
    const ArchiveObject& object() const { return object_; }
    const ArrayProperty& faces() const { return faces_; }
    uint64_t numSamples() const { return faces_.numSamples(); }
    // Member faces at sample index, each checked below numFaces. A set without
    // samples reads as empty.
    [[nodiscard]] ErrorChain readFaces(uint64_t index, int numFaces, SampleView& out) const;

private:
    ArchiveObject object_;
    ArrayProperty faces_;
};

// What poly meshes and subdivision surfaces share.
class MeshSchemaBase : public GeomSchema {
public:
    const ArrayProperty& positions() const { return positions_; }
    const ArrayProperty& faceIndices() const { return faceIndices_; }
    const ArrayProperty& faceCounts() const { return faceCounts_; }
    // uv (float32 x 2); invalid when absent. Checked at open, bound on
    // request: the readers take UV sets by name, and a view is kept per
    // object.
    GeomParam uvs() const;
    TopologyVariance topologyVariance() const;
    // Names of the face sets, sorted (found among the children on request).
    std::vector<std::string> faceSetNames() const;
    // The face set of that name; fails when there is none or it does not match.
    [[nodiscard]] ErrorChain faceSet(std::string_view name, FaceSetSchema& out) const;
    // Topology at sample index with the checks above.
    [[nodiscard]] ErrorChain readTopology(uint64_t index, MeshTopologySample& out) const;

protected:
    ErrorChain bindMesh(const ArchiveObject& object, const char* title, const char* source);

    ArrayProperty positions_, faceIndices_, faceCounts_;
};

class PolyMeshSchema : public MeshSchemaBase {
public:
    static bool matches(const ArchiveMetadata& objectMetadata);
    [[nodiscard]] static ErrorChain open(const ArchiveObject& object, PolyMeshSchema& out);
    // N (float32 x 3); invalid when absent.
    const GeomParam& normals() const { return normals_; }

private:
    GeomParam normals_;
};

class SubDSchema : public MeshSchemaBase {
public:
    static bool matches(const ArchiveMetadata& objectMetadata);
    [[nodiscard]] static ErrorChain open(const ArchiveObject& object, SubDSchema& out);

    // Optional properties; invalid handles when absent or of another type.
    const ArrayProperty& creaseIndices() const { return creaseIndices_; }
    const ArrayProperty& creaseLengths() const { return creaseLengths_; }
    const ArrayProperty& creaseSharpnesses() const { return creaseSharpnesses_; }
    const ArrayProperty& cornerIndices() const { return cornerIndices_; }
    const ArrayProperty& cornerSharpnesses() const { return cornerSharpnesses_; }
    const ArrayProperty& holes() const { return holes_; }
    // ".scheme" at sample 0; "catmull-clark" when absent or unreadable.
    std::string scheme() const;

    // Crease or corner vertices at sample index, each checked below numPoints.
    [[nodiscard]] ErrorChain readCreaseIndices(uint64_t index, uint64_t numPoints, SampleView& out) const;
    [[nodiscard]] ErrorChain readCornerIndices(uint64_t index, uint64_t numPoints, SampleView& out) const;

private:
    ArrayProperty creaseIndices_, creaseLengths_, creaseSharpnesses_, cornerIndices_, cornerSharpnesses_, holes_;
    ScalarProperty scheme_;
};

} // namespace ZkUtils
