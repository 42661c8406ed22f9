// Simplifier mesh: filling, reading back, unit-cube moves and shared helpers.
#include "meshfile/simplifiers/simplifier_mesh.h"

#include <cmath>
#include <cstring>

#include "meshfile/voxels/meshvoxel.h"

using ZkUtils::StaticBox;
using ZkUtils::Vector;

// Each table starts with step -1 before anything is added, so its first growth allocates exactly
// what is asked.
SimplifierMesh::SimplifierMesh() {
    vertices.step = -1;
    normals.step = -1;
    vertexData.step = -1;
    faces.step = -1;
}

// freeMem releases the storage that clear() keeps.
SimplifierMesh::~SimplifierMesh() {
    vertices.freeMem();
    normals.freeMem();
    vertexData.freeMem();
    faces.freeMem();
}

// The new vertex's index is the count before the table grows, so indices are handed out as 0, 1,
// 2, … in call order.
int SimplifierMesh::addVertex(const Vector& p) {
    int index = vertices.count;
    vertices.setCount(index + 1, false);
    vertices.data[index] = p;
    return index;
}

// Example: v = {2, -1, 5} with vertexOffset 10 stores {12, -1, 15}. The normal starts as zero;
// nothing here computes it, and a zero normal adds nothing to averageFaceNormal's sum.
int SimplifierMesh::addFace(const int v[3], int, int, int vertexOffset) {
    int index = faces.count;
    faces.setCount(index + 1, false);
    SimplifierFace& f = faces.data[index];
    for (int k = 0; k < 3; ++k)
        f.vertices[k] = v[k] == -1 ? -1 : v[k] + vertexOffset;
    f.normal = Vector(0.0f, 0.0f, 0.0f);
    return index;
}

void SimplifierMesh::clear() {
    vertices.setCount(0, false);
    normals.setCount(0, false);
    vertexData.setCount(0, false);
    faces.setCount(0, false);
}

// Any missing channel, empty channel or too-short element returns before anything is appended, so
// the mesh is never left half-filled. The offset is the vertex count before this voxel, so with
// 100 vertices already present this voxel's index 0 becomes vertex 100.
void SimplifierMesh::addVoxel(MeshVoxel* voxel) {
    if (!voxel)
        return;
    MeshChannel* positions = voxel->getChannel(0);
    if (!positions)
        return;
    MeshChannel* triangles = voxel->getChannel(positions->depId);
    if (!triangles || positions->numElements <= 0 || triangles->numElements <= 0 || !positions->data ||
        !triangles->data)
        return;
    // Elements shorter than a position or a triangle cannot be read as such.
    if (positions->elementSize < (int)sizeof(Vector) || triangles->elementSize < (int)(3 * sizeof(int)))
        return;

    const int offset = vertices.count;
    const char* src = static_cast<const char*>(positions->data);
    for (int i = 0; i < positions->numElements; ++i) {
        Vector p;
        // Elements are read at a stride of elementSize and only the leading bytes are copied, so
        // any extra per-element data is skipped; memcpy also avoids reading through a misaligned
        // pointer.
        std::memcpy(&p, src + (size_t)i * positions->elementSize, sizeof(Vector));
        addVertex(p);
    }
    const char* tri = static_cast<const char*>(triangles->data);
    for (int i = 0; i < triangles->numElements; ++i) {
        int v[3];
        std::memcpy(v, tri + (size_t)i * triangles->elementSize, sizeof(v));
        addFace(v, 0, 0, offset);
    }
}

// Welded output copies positions and indices unchanged, so a -1 or out-of-range corner passes
// through as it is. Unwelded output for nf = 2 has 6 vertices and faces (0,1,2), (3,4,5).
void SimplifierMesh::getArrays(Vector** outVertices, int** outFaces, int* numVertices, int* numFaces,
                               bool unweld) const {
    const int nf = faces.count;
    if (unweld) {
        const int nv = 3 * nf;
        Vector* verts = new Vector[nv];
        int* idx = new int[(size_t)3 * nf];
        for (int i = 0; i < nf; ++i) {
            const SimplifierFace& f = faces.data[i];
            for (int k = 0; k < 3; ++k) {
                int v = f.vertices[k];
                // A corner outside the table has no position; it reads as the origin.
                verts[3 * i + k] = (v >= 0 && v < vertices.count) ? vertices.data[v] : Vector(0.0f, 0.0f, 0.0f);
                idx[3 * i + k] = 3 * i + k;
            }
        }
        *outVertices = verts;
        *outFaces = idx;
        *numVertices = nv;
    } else {
        const int nv = vertices.count;
        Vector* verts = new Vector[nv];
        int* idx = new int[(size_t)3 * nf];
        for (int i = 0; i < nv; ++i)
            verts[i] = vertices.data[i];
        for (int i = 0; i < nf; ++i)
            for (int k = 0; k < 3; ++k)
                idx[3 * i + k] = faces.data[i].vertices[k];
        *outVertices = verts;
        *outFaces = idx;
        *numVertices = nv;
    }
    *numFaces = nf;
}

namespace ZkUtils {

Simplifier::~Simplifier() {}

void Simplifier::simplify(int) {}

// The stored normals are unnormalised, so each face weighs in proportion to its area.
Vector Simplifier::averageFaceNormal(const Table<int>& faceIndices) const {
    Vector sum(0.0f, 0.0f, 0.0f);
    for (int i = 0; i < faceIndices.count; ++i) {
        const Vector& n = mesh->faces.data[faceIndices.data[i]].normal;
        sum.x += n.x;
        sum.y += n.y;
        sum.z += n.z;
    }
    return normalizedNormalSum(sum);
}

}  // namespace ZkUtils

// The zero test keeps the division away from 0. Example: sum (0,3,4) gives inv = 1/5 and returns
// (0, 0.6, 0.8).
Vector normalizedNormalSum(const Vector& sum) {
    if (sum.x == 0.0f && sum.y == 0.0f && sum.z == 0.0f)
        return sum;
    float inv = 1.0f / std::sqrt(sum.x * sum.x + sum.y * sum.y + sum.z * sum.z);
    return Vector(sum.x * inv, sum.y * inv, sum.z * inv);
}

// The largest extent is the one divisor for all three axes, so proportions are kept and only the
// longest side spans 0..1. Example: box (1,2,3)..(5,4,3) gives scale 4 and s = 0.25, so (3,3,3)
// maps to (0.5, 0.25, 0).
float normalizeToUnitCube(SimplifierMesh& m, const StaticBox& box) {
    float ex = box.pmax.x - box.pmin.x;
    float ey = box.pmax.y - box.pmin.y;
    float ez = box.pmax.z - box.pmin.z;
    float scale = ex;
    if (ey > scale)
        scale = ey;
    if (ez > scale)
        scale = ez;
    // A box without extent (coinciding positions, or the empty box of an empty
    // mesh) puts every position on the minimum; restoring multiplies by scale
    // and gives the minimum back.
    float s = scale > 0.0f ? (float)(1.0 / (double)scale) : 0.0f;
    for (int i = 0; i < m.vertices.count; ++i) {
        Vector& p = m.vertices.data[i];
        p.x = (p.x - box.pmin.x) * s;
        p.y = (p.y - box.pmin.y) * s;
        p.z = (p.z - box.pmin.z) * s;
    }
    return scale;
}

// This undoes normalizeToUnitCube only when given the same box and the scale it returned; with
// scale 0 every position becomes pmin.
void restoreFromUnitCube(SimplifierMesh& m, const StaticBox& box, float scale) {
    for (int i = 0; i < m.vertices.count; ++i) {
        Vector& p = m.vertices.data[i];
        p.x = p.x * scale + box.pmin.x;
        p.y = p.y * scale + box.pmin.y;
        p.z = p.z * scale + box.pmin.z;
    }
}

// The first loop finds the root and the second points every visited entry straight at it. Example:
// parent {-1,0,1} and i = 2 return 0 and leave parent[2] = 0. The parent chain must end at a -1.
int unionFindRoot(Table<int>& parent, int i) {
    int root = i;
    while (parent.data[root] != -1)
        root = parent.data[root];
    while (parent.data[i] != -1) {
        int next = parent.data[i];
        parent.data[i] = root;
        i = next;
    }
    return root;
}

// kept never exceeds i, so the in-place copy never overwrites a face not yet read.
int dropInvalidFaces(SimplifierMesh& m) {
    const int nv = m.vertices.count;
    int kept = 0;
    for (int i = 0; i < m.faces.count; ++i) {
        const SimplifierFace& f = m.faces.data[i];
        bool valid = true;
        for (int k = 0; k < 3; ++k)
            if (f.vertices[k] < 0 || f.vertices[k] >= nv)
                valid = false;
        if (valid)
            m.faces.data[kept++] = f;
    }
    int removed = m.faces.count - kept;
    m.faces.setCount(kept, false);
    return removed;
}

// With no finite position the box stays as constructed, empty.
StaticBox simplifierMeshBox(const SimplifierMesh& m) {
    StaticBox box;
    for (int i = 0; i < m.vertices.count; ++i) {
        const Vector& p = m.vertices.data[i];
        // A position that is not finite would spoil the scale of every other one.
        if (std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z))
            box.expand(p);
    }
    return box;
}

// Every corner must index the vertex table (run after dropInvalidFaces). Products taken in double
// lose less to cancellation when the two edges are nearly parallel.
Vector faceNormalDouble(const SimplifierMesh& m, const SimplifierFace& f) {
    const Vector& c0 = m.vertices.data[f.vertices[0]];
    const Vector& c1 = m.vertices.data[f.vertices[1]];
    const Vector& c2 = m.vertices.data[f.vertices[2]];
    float ax = c1.x - c0.x, ay = c1.y - c0.y, az = c1.z - c0.z;
    float bx = c2.x - c0.x, by = c2.y - c0.y, bz = c2.z - c0.z;
    return Vector((float)((double)ay * bz - (double)az * by), (float)((double)az * bx - (double)ax * bz),
                  (float)((double)ax * by - (double)ay * bx));
}

Vector faceNormalSingle(const SimplifierMesh& m, const SimplifierFace& f) {
    const Vector& c0 = m.vertices.data[f.vertices[0]];
    const Vector& c1 = m.vertices.data[f.vertices[1]];
    const Vector& c2 = m.vertices.data[f.vertices[2]];
    float ax = c1.x - c0.x, ay = c1.y - c0.y, az = c1.z - c0.z;
    float bx = c2.x - c0.x, by = c2.y - c0.y, bz = c2.z - c0.z;
    return Vector(ay * bz - az * by, az * bx - ax * bz, ax * by - ay * bx);
}
