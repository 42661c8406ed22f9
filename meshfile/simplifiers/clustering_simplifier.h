// Vertex-clustering simplifier.
//
// Contract: the mesh is scaled into the unit cube and cut into a grid of
// resolution^3 cells; every vertex is replaced by one position chosen for its
// cell, faces whose corners end in fewer than three different cells disappear.
// The resolution (at most 1000 per axis) is searched from the target face count
// with at most five counting passes; a target above the face count, or a
// search that ends at resolution 0, leaves the mesh unchanged. Only occupied
// cells exist (a hash map), so memory follows the mesh, not the grid.
// The per-cell choice runs as a parallel job (ChooseVertices) on a thread
// manager made for the pass, and so do the passes before it that read every
// face or vertex (the cells of the vertices, the counting of the resolution
// search, the face normals and the filling of the cells' face lists); only
// the numbering of the cells in order of first meeting stays on the calling
// thread. The result does not depend on the thread count.
// After a pass, vertices and normals hold one entry per cell and vertexData is
// empty.
//
// Cell indices are formed in 64 bits: the search may try resolutions far above
// 1000 (it is held at 2^20, where every outcome of the search is already 1000),
// and the cube of such a resolution does not fit in 32 bits.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "foundation/core/hashmap.h"
#include "foundation/threads/threads.h"
#include "meshfile/simplifiers/simplifier_mesh.h"

struct ClusterCell {
    Table<int> faces;  // faces with a corner in the cell, each once, in face order
    int cluster;       // output vertex number, in order of first meeting

    ClusterCell() : cluster(-1) { faces.step = -1; }
};

class ClusteringSimplifier : public ZkUtils::Simplifier {
public:
    int resolution;
    int64_t resolutionSquared;

    // The per-cell vertex choice: the workers take runs of consecutive cells
    // (in cluster order) from a shared counter, so they walk the mesh together
    // and each run's faces lie close in memory; each writes only its own
    // cells' entries of the normals and of the new positions.
    class ChooseVertices : public ZkUtils::MultiThreaded {
    public:
        ChooseVertices(ClusteringSimplifier* simplifier, ClusterCell** cells, const int* cellIndices,
                       int numCells, ZkUtils::Vector* newPositions)
            : simplifier(simplifier), cells(cells), cellIndices(cellIndices), numCells(numCells),
              newPositions(newPositions) {}
        int run(std::atomic<int>* abortFlag, std::atomic<int>* doneCount, int threadIndex, int numThreads) override;

    private:
        ClusteringSimplifier* simplifier;
        ClusterCell** cells;
        const int* cellIndices;
        int numCells;
        ZkUtils::Vector* newPositions;
        std::atomic<int> nextCell{0};
    };

    explicit ClusteringSimplifier(SimplifierMesh* mesh);
    ~ClusteringSimplifier() override;

    void simplify(int targetFaces) override;
    int chooseResolution(int targetFaces);
    int64_t cellIndex(const ZkUtils::Vector& p) const;
    ZkUtils::Vector choosePosition(int64_t cell, const Table<int>& faces) const;
    // The same, with a caller's scratch buffer for the faces' planes. When
    // normalSum is given, the stored normals of the faces are summed into it
    // on the same walk, in list order as Simplifier::averageFaceNormal sums
    // them, and *summed tells whether that walk took place.
    // marks, when given, is a caller's record of the vertices already placed
    // into the sub-cells of the current cell (one mark per vertex, reused
    // from cell to cell): a vertex met again in the face list is passed over,
    // as it can fill no sub-cell that its first meeting left empty.
    struct VertexMarks {
        std::vector<uint32_t> mark;
        uint32_t current = 0;
    };
    ZkUtils::Vector choosePosition(int64_t cell, const Table<int>& faces, std::vector<float>& planes,
                                   ZkUtils::Vector* normalSum = nullptr, bool* summed = nullptr,
                                   VertexMarks* marks = nullptr) const;
    double vertexCost(int vertex, const Table<int>& faces) const;

    // Resolutions above this are not tried by the search (see the top comment).
    static const int maxSearchResolution = 1 << 20;
    static const int maxResolution = 1000;

private:
    int countSurvivingFaces();
    // Runs fn(begin, end) over [0, count) in blocks of `grain` on the pass's
    // manager (on the calling thread when there is none, or when the manager
    // fails: fn must be safe to run again over the same range).
    template <class Fn>
    void forRanges(int count, int grain, Fn fn);

    ZkUtils::ThreadManager* manager_ = nullptr;  // the pass's, during simplify
    std::vector<int64_t> vertexCells_;           // scratch: each vertex's cell
};
