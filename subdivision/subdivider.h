// Subdivision of a mesh description through OpenSubdiv: the public face.
//
//   MeshInfoSubdivider* s = createMeshInfoSubdivider();
//   s->setup(params);                  // copies the request, picks the scheme
//   ErrorChain err = s->subdivide(threads);
//   delete s;
//
// setup copies the parameters. Loop asked for on a mesh with a polygon that
// is not a triangle falls back to Catmull-Clark, with the warning
// "Loop subdivision is supported only for triangular meshes. Switching %s to
// Catmull-Clark subdivision." when a log is given; from then on the new
// scheme drives everything, the output included.
//
// subdivide refines the mesh uniformly to the level and stores the result in
// it: triangles (two per refined quad, one per Loop triangle), refined
// positions and velocities, normals, face ids taken from each refined face's
// base polygon and the edge visibility of the refined faces. Each map
// channel is refined as a mesh of its own on the geometry's polygons
// (map_channel_descriptor.h) and gets its refined vertices (one zero vertex
// after them) and triangles; a channel that cannot be refined consistently
// with the geometry keeps its arrays, and mapChannelLeftOut tells why. The map channels and the geometry are
// refined in parallel on `threads` (or on a manager made for the call), one
// task each. The result is committed on the calling thread once every task
// has finished, and all or nothing: when subdivide returns an error (also
// when a task failed or the log asked to cancel) or throws, the mesh
// description and its map channels are as they were before. Memory that runs
// out, on the calling thread or in any task, is never an error of the mesh:
// subdivide throws it on (std::bad_alloc, or the pools' out-of-memory
// ExceptionMsg, as thrown); any other exception a task throws becomes the
// error "Subdivision failed: REASON".
//
// Refused with an error (mesh unchanged): a level outside 1 to 15; an output
// whose projected size passes the int range of the library's arrays or the
// caller's memory budget; triangles that use a vertex outside the vertex
// array; a mesh with nothing to refine (no usable polygon or no vertex);
// a failure of OpenSubdiv. Input that OpenSubdiv must not see is dropped
// silently before it: polygons of fewer than three corners, with a corner
// outside the vertices or (in the geometry) used twice, or reaching past the
// triangles; creases and corners on vertices outside the mesh or no polygon's, creases
// that are no polygon edge and corner or crease arrays whose counts do not
// match their weights. OpenSubdiv's process-wide error and warning callbacks
// are never installed: the input is checked so that it has nothing to say.
#pragma once

#include <cstdint>

#include "foundation/core/error.h"
#include "subdivision/mesh_info.h"

namespace ZkUtils {
class ProgressCallback;
class ThreadManager;
} // namespace ZkUtils

enum SubdivScheme { SUBDIV_CATMULL_CLARK = 0, SUBDIV_LOOP = 1, SUBDIV_BILINEAR = 2 };

// How map-channel borders are kept in place (map channels, see the map-channel topology).
enum MapBorderMode { MAP_BORDER_NONE = 0, MAP_BORDER_PIN_SEAMS = 1, MAP_BORDER_PIN_BORDERS = 2 };

// The refinement levels a subdivision accepts.
constexpr int kMinSubdivLevel = 1;
constexpr int kMaxSubdivLevel = 15;

// The caller's request; copied whole by MeshInfoSubdivider::setup.
struct SubdivisionParams {
    MeshInfoSubdiv* mesh = nullptr;       // input and output
    // A mesh with the same triangles whose positions are refined along with
    // the first; it receives the same triangles, face ids and velocities and
    // loses its map channels. Ignored when its triangles differ. May be null.
    MeshInfoSubdiv* secondMesh = nullptr;
    int scheme = SUBDIV_CATMULL_CLARK;     // SubdivScheme; another value: Catmull-Clark
    int level = 1;                         // uniform refinement steps, 1 to 15
    int mapBorderMode = MAP_BORDER_NONE;   // MapBorderMode
    int sharpBoundary = 0;                 // non-zero pins every boundary vertex
    const char* name = nullptr;            // the object's name for the warning; may be null
    ZkUtils::ProgressCallback* log = nullptr; // warning and progress; may be null
    int subdivideMapChannels = 0;          // map channels follow the geometry's creases
    // Bytes the refinement may take at its peak (OpenSubdiv's levels, the
    // intermediate values and the output), as projected before it starts;
    // 0: no limit.
    int64_t memoryBudget = 0;
};

class MeshInfoSubdivider {
public:
    virtual ~MeshInfoSubdivider() = default;
    // Runs the subdivision set up by setup. `threads` may be null. Returns
    // an empty chain on success; on an error the mesh is unchanged. Throws
    // what memory running out threw, the mesh unchanged (see on top).
    virtual ErrorChain subdivide(ZkUtils::ThreadManager* threads) = 0;
    // Copies the request and chooses the scheme. Must precede subdivide.
    virtual void setup(const SubdivisionParams& params) = 0;
    // After a subdivide without error: why map channel `index` kept its
    // arrays (its triangle count is not the geometry's, its map mesh cannot
    // keep every polygon, OpenSubdiv refused it, ...); empty when it was refined.
    virtual ErrorChain mapChannelLeftOut(int index) const = 0;
    // After a subdivide without error: the mesh's polygons the refinement
    // left out (a vertex at two corners, more corners than a face may have),
    // as one record without a source: "1 polygon is left out of the
    // subdivision: polygon 4 (from triangle 8) has vertex 5 at two corners",
    // counting them and naming the first; empty when every polygon was kept.
    virtual ErrorChain polygonsLeftOut() const = 0;

protected:
    MeshInfoSubdivider() = default;
    MeshInfoSubdivider(const MeshInfoSubdivider&) = delete;
    MeshInfoSubdivider& operator=(const MeshInfoSubdivider&) = delete;
};

// A new subdivider (null only when no memory can be had); the caller deletes it.
MeshInfoSubdivider* createMeshInfoSubdivider();
