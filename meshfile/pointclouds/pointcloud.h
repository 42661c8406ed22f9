// Point-cloud levels of a mesh voxel: levels of detail made of disks.
//
// A cube around the voxel's triangles is cut recursively into eight children;
// every cell that some triangle meets yields one disk (the centre of the
// largest clipped piece of a triangle in the cell, a radius of half the cell's
// diagonal, the triangle's unit normal), stored at the cell's level. A face
// that two cells share belongs to the upper one (cells are open on their max
// faces inside the cube, closed on the cube's own), so a surface lying on it
// is not stored twice. Level
// numLevels - 1 is the root (coarsest), level 0 the finest: its cells are the
// first halving of the cube's side below the point size (at most 8 levels).
//
// makePointCloud appends, in this order (every channel owns its data):
//   10              one PointLevelInfo per level {smallest disk area, cube}
//   100 + L         the PointDisks of level L, in the order they were made
//   3000 + L*n + k  per disk of level L, the Transform that maps a world point
//                   on the disk's triangle to the coordinates of map k
//                   (n = highest map index + 1; a map index without channel
//                   1000 + k gets an empty channel)
//   200 + L         per disk of level L, the vertex normals interpolated at the
//                   disk's centre (the disk normal without normals)
//   300 + L         per disk of level L, the material id (only with face info)
// Every element is written: data that cannot be used (a degenerate triangle,
// indices outside their channels, a missing face channel) gives a zero map
// transform (or a constant one at the triangle's map centroid) and the disk's
// own normal, never a division by zero or unset bytes.
#pragma once

#include <cstdint>
#include <vector>

#include "foundation/core/sequence.h"
#include "foundation/core/table.h"
#include "foundation/core/vecmath.h"
#include "meshfile/voxels/meshvoxel.h"

namespace ZkUtils {

// One triangle as the extraction sees it.
struct TriDataInd {
    int v[3];      // vertex indices into the voxel's channel 0
    int triangle;  // position of the triangle in channel 1
};

// The element source of the octree: an owned element array and the bounds of
// the elements' vertices.
template <class T>
class PCProcessor {
public:
    T* elements = nullptr;
    StaticBox bounds;
    int count = 0;

    PCProcessor() = default;
    PCProcessor(const PCProcessor&) = delete;
    PCProcessor& operator=(const PCProcessor&) = delete;
    virtual ~PCProcessor()
    {
        delete[] elements;
        elements = nullptr;
        count = 0;
    }
};

// Triangles of a voxel over its vertex array (not owned).
class PCTriProcessor : public PCProcessor<TriDataInd> {
public:
    const Vector* vertices = nullptr;

    // Takes the `count` triangles of `faces` (three indices each) over
    // `numVertices` vertices; a triangle with an index outside the vertices
    // is left out. The bounds take in the vertices of the triangles kept.
    void setTriangles(const int* faces, int count, const Vector* vertices, int numVertices);
};

// A disk and the level of the cell that made it.
struct LevelDisk {
    PointDisk disk;
    int level;
};

// Common base of the octrees: the voxel owns it through VoxelPointCloud.
template <class T, class Processor>
class DiskExtractOctree : public VoxelPointCloud {
public:
    Processor* processor = nullptr;  // not owned; valid only while building
    int numLevels = -1;
    int* levelCounts = nullptr;      // disks per level, owned
    StaticBox cube;
    Sequence<LevelDisk> disks{20000};

    DiskExtractOctree() = default;
    DiskExtractOctree(const DiskExtractOctree&) = delete;
    DiskExtractOctree& operator=(const DiskExtractOctree&) = delete;
    ~DiskExtractOctree() override { delete[] levelCounts; }

    // The cube about the processor's bounds (each axis widened to the
    // largest extent + 1) and the number of levels for the point size. 1.
    int init(float pointSize, Processor* processor);
    // Makes every disk, depth first from the root. True when the root made one.
    bool build();
    // openMax: bit k set when the cell's max face on axis k is open (see
    // extractCellDisk); the root's faces are all closed.
    bool buildCell(const StaticBox& box, int level, int openMax, const Table<const T*>& list);

    uint64_t getMemUsage() const override;

private:
    // One list per level for the cells of that level during build (a cell's
    // list lives until its last child is done, and siblings follow in turn).
    std::vector<Table<const T*>> scratch;
};

using TriDiskOctree = DiskExtractOctree<TriDataInd, PCTriProcessor>;

} // namespace ZkUtils

// Clips a triangle (frame {origin, axis1, axis2}: the points origin + s axis1
// + t axis2, with (s, t) in the unit triangle, or the unit parallelogram when
// `parallelogram` is set) to box {min x, y, z, max x, y, z}; a point on a
// face counts as inside. Returns the number of points of the clipped polygon
// (at most 9) and writes them as 3D positions to `points` (3 floats each);
// with a null `points` the result is 1 when something survives, else 0.
int clipTriangleToBox(const ZkUtils::Vector frame[3], float* points, int parallelogram,
                      const float box[6]);

// The disk of one cell: of the triangles of `in` that meet the box (visited
// from the last to the first), the one whose clipped piece is largest (the
// first visited on a tie) gives the disk. Every meeting triangle is appended
// to `out` in the order visited. Returns the number appended.
//
// The box is closed except on the max faces named in openMax (bit k: axis
// k): a triangle whose piece in the box lies on an open face meets the
// neighbour beyond it instead. Cells are open on the max faces they share
// with a neighbour, so a surface that lies on such a face (a flat mesh on a
// centre plane) gives its disk in one cell, not in both.
int extractCellDisk(const ZkUtils::PCTriProcessor* processor, const ZkUtils::StaticBox& box, int openMax,
                    const Table<const ZkUtils::TriDataInd*>& in,
                    Table<const ZkUtils::TriDataInd*>& out, PointDisk* disk);

// Builds the point-cloud levels of a mesh voxel and appends their channels
// (see the top of this file). A point-cloud octree or point-level channels
// left by an earlier call are replaced. Always 1.
int makePointCloud(MeshVoxel* voxel, float pointSize);
// Levels of the voxel's octree (0 without one) and the disks of level L.
int getNumPointLevels(const MeshVoxel* voxel);
int getNumPointsAtLevel(const MeshVoxel* voxel, int level);
