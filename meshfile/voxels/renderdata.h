// Render-time state of a mesh voxel.
//
// Every MeshVoxel owns one VoxelRenderData record: the lock that serialises
// the render side, the render geometry once it is made (owned), the factory
// that makes it (borrowed), the mesh, hair and particle descriptions handed to
// that factory, and the bulk block in which a voxel read from a file keeps all
// of its channel data. Filling the descriptions and making the geometry is the
// renderer's work; this file holds the records, their construction and
// destruction, and the two hair operations the renderer calls
// (HairRenderData::computeStrandOffsets, HairRenderDesc::refresh).
//
// On the export road a record is made and destroyed with its voxel and stays
// empty: no factory, no geometry, no arrays, no bulk block.
//
// The renderer's own types are only declared here as far as this library
// and the render side call them: RenderGeometry (destroyed through its
// virtual destructor, asked for its tree, intersected), RenderGeometryFactory
// (stored here, called by the render side) and
// the acceleration-tree base ZkUtils::GeomTreeBase (asked for its memory).
// The render side (render_geometry/voxels/voxel_render_geometry.h) fills the
// descriptions and calls the factory.
#pragma once

#include <cstdint>

#include "foundation/os/locks.h"
#include "foundation/core/refarray.h"
#include "foundation/core/table.h"
#include "foundation/core/vecmath.h"
#include "meshfile/ray_records.h"

namespace ZkUtils {
class ProgressCallback;
class ThreadManager;

// Abstract base of the render-time acceleration trees.
class GeomTreeBase {
public:
    virtual ~GeomTreeBase() {}
    virtual void freeMem() = 0;                 // releases the tree's nodes
    virtual uint64_t getMemUsage() const = 0;   // bytes the tree holds
    virtual void build(ProgressCallback* progress, ThreadManager* threads) = 0;
};
} // namespace ZkUtils

struct FaceInfo;
class MeshVoxel;

// Render geometry that a RenderGeometryFactory makes for one voxel. The
// voxel's render-data record owns it from its first render use and deletes it
// through the virtual destructor. Its intersections may run on many threads
// at once once its tree is built; ids it reports are idBase plus its own
// numbering, and a ray's skip id is read in the same numbering.
class RenderGeometry {
public:
    virtual ~RenderGeometry() {}
    // The geometry's acceleration tree, or null while it has none.
    virtual ZkUtils::GeomTreeBase* getTree() = 0;
    // Nearest hit inside the ray's [tmin, tmax] that is nearer than its hit
    // distance: non-zero and the ray's hit fields written.
    virtual int intersect(RayRecord* ray, int idBase, int flags) = 0;
    // The same for every lane 0 .. count-1 of the bunch, each up to its far
    // bound and its hit so far.
    virtual void intersectBunch(RayBunch* rays, HitBunch* hits, int idBase) = 0;
    // The face count and the faces' CH_FACE_INFO records (null: none); the
    // records stay the voxel's.
    virtual void setFaceInfo(int faceCount, const FaceInfo* infos) = 0;
};

// The render host's maker of render geometry. Stored in the record, not
// owned. The description is the record's StaticMeshRenderDesc (kind 1),
// HairRenderDesc (kind 2) or ParticleRenderData (kind 3); a moving one is the
// MovingMeshRenderDesc, or the first of the record's pair of hair
// descriptions or particle records (the second, at description + 1, holds
// the end of [t0, t1]). The descriptions carry no counts: the voxel they were
// made from is handed along for them. Null when nothing can be made.
class RenderGeometryFactory {
public:
    virtual ~RenderGeometryFactory() {}
    virtual RenderGeometry* createStaticGeometry(const void* description, int kind, const MeshVoxel& voxel) = 0;
    virtual RenderGeometry* createMovingGeometry(const void* description, float t0, float t1, int kind,
                                                 const MeshVoxel& voxel) = 0;
};

// Channel 0 and 1 data of a voxel, as handed to the factory for static meshes.
struct StaticMeshRenderDesc {
    ZkUtils::Vector* vertices = nullptr;
    int* faces = nullptr;
};

// Channels 0, 7, 1 and 1 again, for moving meshes.
struct MovingMeshRenderDesc {
    ZkUtils::Vector* vertices = nullptr;
    ZkUtils::Vector* velocities = nullptr;  // null when the mesh does not move
    int* faces = nullptr;
    int* endFaces = nullptr;
    int moving = 0;
};

// Per-channel hair data kept by the renderer's hair preparation.
struct HairChannelRecord {
    int id = -1;
    int64_t count = 0;
    RefArray<float> values;
    RefArray<ZkUtils::Vector> vectors;
    RefArray<ZkUtils::Color> colors;

    HairChannelRecord() = default;
    HairChannelRecord(const HairChannelRecord& other) { *this = other; }
    // Copies id and count and shares the three arrays.
    HairChannelRecord& operator=(const HairChannelRecord& other);
    ~HairChannelRecord() { freeBuffers(); }
    void freeBuffers();
};

// Hair arrays of one time sample.
struct HairRenderData {
    double time = 0.0;
    RefArray<int> strandCounts;          // points per strand (channel 15)
    RefArray<int> strandOffsets;         // first point of each strand
    RefArray<ZkUtils::Vector> points;    // hair points (channel 14)
    RefArray<float> widths;              // width per point (channel 16)
    RefArray<ZkUtils::Vector> mapValues; // channel 19, else the lowest map channel
    RefArray<ZkUtils::Color> extraColors1;
    RefArray<ZkUtils::Color> extraColors2;
    RefArray<float> extraData1;
    RefArray<float> extraData2;
    int params[3] = {0, 0, 0};
    Table<HairChannelRecord> channels{100};

    HairRenderData() = default;
    HairRenderData(const HairRenderData&) = delete;
    HairRenderData& operator=(const HairRenderData&) = delete;
    ~HairRenderData();

    // Releases the nine arrays and every channel record; the table stays
    // allocated but empty.
    void freeBuffers();
    // strandOffsets becomes a new array, one entry per strand, entry i the
    // sum of the point counts of strands 0 .. i-1.
    void computeStrandOffsets();
};

// A hair description handed to the factory.
struct HairRenderDesc {
    HairRenderData* data = nullptr;        // not owned
    RefArray<ZkUtils::Vector> points;
    RefArray<ZkUtils::Vector> tangents;    // scaled by the point widths
    float time = 0.0f;
    int64_t userData[2] = {0, 0};
    int userIndex = -1;

    HairRenderDesc() = default;
    HairRenderDesc(const HairRenderDesc&) = delete;
    HairRenderDesc& operator=(const HairRenderDesc&) = delete;
    ~HairRenderDesc();

    // Recomputes the tangents from the points, strand by strand (the strand
    // counts and widths come from data): central differences inside a
    // strand, one-sided at its ends, each normalised (zero when degenerate)
    // and scaled by the point's width, at least 1e-6. Nothing without data.
    void refresh();
};

// A particle description handed to the factory; also the sphere source of a
// point-cloud level's acceleration.
struct ParticleRenderData {
    double time = 0.0;     // sample time, 0 for a static description
    int tag = 0;           // sphere kind: 0 spheres, 1 disks facing the ray, 2 oriented disks
    RefArray<ZkUtils::Vector> positions;   // channel 30
    RefArray<float> radii;                 // channel 31
    RefArray<ZkUtils::Vector> mapValues;   // channel 33, else the lowest map channel
    RefArray<ZkUtils::Vector> normals;     // oriented disks only

    ParticleRenderData() = default;
    ParticleRenderData(const ParticleRenderData&) = delete;
    ParticleRenderData& operator=(const ParticleRenderData&) = delete;
    ~ParticleRenderData();
};

class VoxelRenderData {
public:
    CriticalSection lock;                  // spin count 2000; taken by the render side
    RenderGeometry* geometry = nullptr;    // owned
    RenderGeometryFactory* factory = nullptr;  // borrowed
    StaticMeshRenderDesc staticMesh;
    MovingMeshRenderDesc movingMesh;
    HairRenderData hairData[2];            // [0] static or frame start, [1] frame end
    HairRenderDesc hairDesc[2];            // hairDesc[i].data == &hairData[i]
    RefArray<int> unprocessedStrandOffsets;  // kept by the hair preparation
    ParticleRenderData particleData[2];    // [0] static or frame start, [1] frame end
    void* bulkBlock = nullptr;             // malloc'ed; holds a read voxel's channel data

    VoxelRenderData();
    ~VoxelRenderData();
    VoxelRenderData(const VoxelRenderData&) = delete;
    VoxelRenderData& operator=(const VoxelRenderData&) = delete;

    // Deletes the geometry (when held) and forgets it.
    void releaseGeometry();
    // Frees the bulk block (when held) and forgets it.
    void freeBulkBlock();
};
