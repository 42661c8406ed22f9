// Smoothed vertex normals of a triangle mesh.
//
// computeSmoothedNormals reads positions and faces through a
// SmoothedNormalsMeshInfo and hands the result to a SmoothedNormalsMeshCreator:
// - plain (useAngle off): one normal per vertex, the normalised sum of the
//   face normals (c1 - c0) x (c2 - c0) around it, so weighted by face area;
//   a vertex that no face uses keeps the zero vector;
// - angle-limited (useAngle on): the faces around a vertex are grouped
//   through the edges whose two faces' unit normals differ by at most
//   smoothAngle degrees (an edge of one face, or of three or more, never
//   joins); each group gets one normal, the sum of its faces' unit normals
//   (each face once, so the result does not depend on the order of the
//   faces), and each face corner the index of its group's normal. The
//   normals (not normalised) and the three indices per face go to
//   SmoothedNormalsMeshCreator::takeSplitNormals.
// A face with a corner outside the vertices adds nothing; with the angle
// limit its corners share one zero normal. A face that names one edge twice
// counts once on it.
//
// unweldVoxelWithNormals writes a simplifier mesh into a voxel unwelded
// (three vertices of its own per face) with faceted normals, and points the
// normal-index channel at the new normals.
#pragma once

#include "foundation/core/sequence.h"
#include "foundation/core/vecmath.h"

class MeshVoxel;
class SimplifierMesh;

namespace ZkUtils {

// Source of the mesh (the caller owns it).
class SmoothedNormalsMeshInfo {
public:
    int numVertices = 0;
    int numFaces = 0;
    float smoothAngle = 0.0f;  // degrees
    bool useAngle = false;

    // The position of vertex `index`.
    virtual const Vector* getVertex(int index) const = 0;
    // The three vertex indices of triangle `index`.
    virtual void getFace(int out[3], int index) const = 0;

protected:
    SmoothedNormalsMeshInfo() = default;
    SmoothedNormalsMeshInfo(const SmoothedNormalsMeshInfo&) = default;
    SmoothedNormalsMeshInfo& operator=(const SmoothedNormalsMeshInfo&) = default;
    ~SmoothedNormalsMeshInfo() = default;
};

// Receiver of the result.
class SmoothedNormalsMeshCreator {
public:
    // Makes `count` zero normals.
    virtual void init(int count) = 0;
    // Adds n to normal `index`.
    virtual void add(int index, const Vector& n) = 0;
    // Normalises every normal.
    virtual void normalize() = 0;
    // The angle-limited result: the normals, and three normal indices per
    // face in face order.
    virtual void takeSplitNormals(Sequence<Vector>& normals, Sequence<int>& normalFaces) = 0;

protected:
    SmoothedNormalsMeshCreator() = default;
    SmoothedNormalsMeshCreator(const SmoothedNormalsMeshCreator&) = default;
    SmoothedNormalsMeshCreator& operator=(const SmoothedNormalsMeshCreator&) = default;
    ~SmoothedNormalsMeshCreator() = default;
};

} // namespace ZkUtils

// A mesh over plain arrays (borrowed): positions and three ints per face.
class MeshInfoArrays final : public ZkUtils::SmoothedNormalsMeshInfo {
public:
    const ZkUtils::Vector* vertices = nullptr;
    const int* faces = nullptr;

    MeshInfoArrays(const ZkUtils::Vector* v, int nv, const int* f, int nf, float angle, bool limit)
        : vertices(v), faces(f)
    {
        numVertices = nv;
        numFaces = nf;
        smoothAngle = angle;
        useAngle = limit;
    }
    const ZkUtils::Vector* getVertex(int index) const override { return &vertices[index]; }
    void getFace(int out[3], int index) const override
    {
        out[0] = faces[3 * index];
        out[1] = faces[3 * index + 1];
        out[2] = faces[3 * index + 2];
    }
};

// Writes the normals into the caller's array pointer: *target is replaced by
// an array made with new[] (the caller deletes it with delete[]; an array it
// held before must have been made the same way, or be null).
class ArrayNormalsCreator final : public ZkUtils::SmoothedNormalsMeshCreator {
public:
    ZkUtils::Vector** target;
    int count = 0;

    explicit ArrayNormalsCreator(ZkUtils::Vector** t) : target(t) {}

    // Deletes the array *target points at and makes `n` zero normals.
    void init(int n) override;
    void add(int index, const ZkUtils::Vector& n) override;
    // Unit length; a zero (or vanishing) sum stays as it is.
    void normalize() override;
    // The normals as they are, in pool order; the indices are not kept.
    void takeSplitNormals(Sequence<ZkUtils::Vector>& normals, Sequence<int>& normalFaces) override;
};

void computeSmoothedNormals(ZkUtils::SmoothedNormalsMeshCreator& creator,
                            const ZkUtils::SmoothedNormalsMeshInfo& info);

// Replaces channel 0 and its face channel by the mesh unwelded (vertex 3i+k
// = corner k of face i, face i = (3i, 3i+1, 3i+2)). When the voxel has
// normals (channel 4), they become the faceted normals of the unwelded mesh
// (one per corner) and the channel that indexes them (channel 4's
// dependency, when it is not the face channel) gets the new indices. A voxel
// without channel 0 or its face channel is left as it is.
void unweldVoxelWithNormals(const SimplifierMesh& mesh, MeshVoxel* voxel);
