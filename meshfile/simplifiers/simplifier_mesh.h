// Triangle mesh edited in place by the preview simplifiers, their common base
// class and the small geometric helpers both simplifiers share.
//
// Contract:
// - SimplifierMesh owns four growable tables (growth step -1: exact first
//   growth, doubling afterwards): vertex positions, per-vertex normals (written
//   only by the clustering simplifier), a spare per-vertex table and faces.
// - addFace stores v[k] + vertexOffset, except that -1 stays -1. Such a corner
//   (or any corner outside the vertex table) is never handed to a simplifier:
//   every simplifier first drops the faces that carry one
//   (dropInvalidFaces).
// - A face's normal is the unnormalised cross product (c1-c0) x (c2-c0); its
//   length is twice the face's area.
// - normalizeToUnitCube / restoreFromUnitCube move the positions into the unit
//   cube and back. A box without extent (all positions equal, or an empty
//   mesh) maps every position onto the box minimum instead of dividing by 0.
#pragma once

#include <cmath>

#include "foundation/core/table.h"
#include "foundation/core/vecmath.h"

class MeshVoxel;

struct SimplifierFace {
    int vertices[3];
    ZkUtils::Vector normal;
};

class SimplifierMesh {
public:
    Table<ZkUtils::Vector> vertices;
    Table<ZkUtils::Vector> normals;
    Table<ZkUtils::Vector> vertexData;
    Table<SimplifierFace> faces;

    SimplifierMesh();
    ~SimplifierMesh();
    SimplifierMesh(const SimplifierMesh&) = delete;
    SimplifierMesh& operator=(const SimplifierMesh&) = delete;

    int addVertex(const ZkUtils::Vector& p);
    // The two middle arguments are accepted and ignored.
    int addFace(const int v[3], int unused0, int unused1, int vertexOffset);
    int getNumVertices() const { return vertices.count; }
    int getNumFaces() const { return faces.count; }
    // Sets every table's count to 0 and keeps the storage.
    void clear();
    // Appends the positions of channel 0 and the triangles of the channel that
    // channel 0 depends on, indices offset by the vertex count before the call.
    void addVoxel(MeshVoxel* voxel);
    // Two new arrays (array delete by the caller). Unwelded: every face gets
    // three vertices of its own, face i = (3i, 3i+1, 3i+2).
    void getArrays(ZkUtils::Vector** outVertices, int** outFaces, int* numVertices, int* numFaces,
                   bool unweld) const;
};

namespace ZkUtils {

class Simplifier {
public:
    SimplifierMesh* mesh;
    int numThreads;  // asked of the thread manager; 0 = the default count

    explicit Simplifier(SimplifierMesh* m) : mesh(m), numThreads(0) {}
    virtual ~Simplifier();
    virtual void simplify(int targetFaces);

    // |n . (p - c0)| with the face's stored (unnormalised) normal n: the distance
    // of p from the face's plane weighted by twice the face's area.
    double planeDistance(const SimplifierFace& f, const Vector& p) const {
        const Vector& c0 = mesh->vertices.data[f.vertices[0]];
        const float dx = p.x - c0.x;
        const float dy = p.y - c0.y;
        const float dz = p.z - c0.z;
        const double d = (double)f.normal.x * dx + (double)f.normal.y * dy + (double)f.normal.z * dz;
        return std::fabs(d);
    }
    // Sum of the stored normals of the listed faces, normalised unless zero.
    Vector averageFaceNormal(const Table<int>& faceIndices) const;

    Simplifier(const Simplifier&) = delete;
    Simplifier& operator=(const Simplifier&) = delete;
};

}  // namespace ZkUtils

// A sum of face normals normalised, unless all three components are 0 (then
// returned unchanged): the last step of Simplifier::averageFaceNormal.
ZkUtils::Vector normalizedNormalSum(const ZkUtils::Vector& sum);

float normalizeToUnitCube(SimplifierMesh& m, const ZkUtils::StaticBox& box);
void restoreFromUnitCube(SimplifierMesh& m, const ZkUtils::StaticBox& box, float scale);

// Root of i in a parent table (-1 marks a root); every entry visited on the way
// is pointed at the root.
int unionFindRoot(Table<int>& parent, int i);

// Removes, keeping the order of the others, every face with a corner outside
// 0 .. vertex count - 1. Returns the number of faces removed.
int dropInvalidFaces(SimplifierMesh& m);

// Bounding box of all finite positions, starting from the empty box.
ZkUtils::StaticBox simplifierMeshBox(const SimplifierMesh& m);

// (c1 - c0) x (c2 - c0): coordinate differences in single precision, the cross
// product's products and differences in double, the result rounded to float.
ZkUtils::Vector faceNormalDouble(const SimplifierMesh& m, const SimplifierFace& f);
// The same entirely in single precision.
ZkUtils::Vector faceNormalSingle(const SimplifierMesh& m, const SimplifierFace& f);
