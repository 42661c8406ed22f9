// Mesh channels and voxels: the one vocabulary in which every geometry source
// hands out geometry and in which the proxy-mesh file stores it.
//
// A MeshVoxel is a flat list of typed arrays (MeshChannel), told apart by id
// (MeshChannelId) and handled generically by layout flags (MeshChannelFlags).
// A channel's data size is always elementSize * numElements; the channel frees
// its data (malloc/free) only while CHF_OWNS_DATA is set. The voxel owns its
// channel array (new[]), its render-data record, its point-cloud octree and
// its point-level state.
//
// Lookup is linear until the array is sorted by sortChannels, binary after:
// unsorted it finds the first channel of an id, sorted the last.
#pragma once

#include <cstdint>

#include "foundation/core/vecmath.h"
#include "meshfile/voxels/renderdata.h"

class PStream;
class PointCloudAccel;  // meshfile/pointclouds/pointcloud_accel.h
namespace ZkUtils {
class ThreadManager;
struct VoxelEntryFacts;  // meshfile/format/voxel_channel_check.h
}
class ViewParams;
class ErrorChain;

// Channel ids. Ids not listed are not used.
enum MeshChannelId {
    CH_VERTICES = 0,
    CH_FACES = 1,
    CH_NORMALS = 4,
    CH_NORMAL_FACES = 5,
    CH_FACE_INFO = 6,
    CH_VELOCITIES = 7,
    CH_SETS_DATA = 8,
    CH_OBJECT_ID = 9,
    CH_POINT_LEVELS = 10,
    CH_OBJECT_INFOS = 12,
    CH_USER_ATTRIBUTES = 13,
    CH_HAIR_VERTICES = 14,
    CH_HAIR_STRANDS = 15,
    CH_HAIR_WIDTHS = 16,
    CH_HAIR_VELOCITIES = 17,
    CH_HAIR_MAP = 19,
    CH_HAIR_OBJECT_ID = 20,
    CH_HAIR_MATERIAL_IDS = 21,
    CH_PARTICLE_POSITIONS = 30,
    CH_PARTICLE_WIDTHS = 31,
    CH_PARTICLE_VELOCITIES = 32,
    CH_PARTICLE_MAP = 33,
    CH_PARTICLE_OBJECT_ID = 34,
    CH_PARTICLE_MATERIAL_IDS = 35,
    CH_HAIR_OBJECT_INFOS = 36,
    CH_PARTICLE_OBJECT_INFOS = 37,
    CH_PARAMS_TEXT = 39,
    CH_CREASE_EDGES = 40,
    CH_CREASE_WEIGHTS = 41,
    CH_CORNER_VERTICES = 42,
    CH_CORNER_WEIGHTS = 43,
    CH_NGON_STARTS = 44,
    CH_FRAME_OFFSET = 45,
    CH_TRANSFORMS = 47,
    CH_VOXEL_REFERENCE = 48,
    CH_INSTANCE_LIST = 49,
    CH_LEVEL_TRIANGLE_COUNTS = 51,
    CH_POINT_LEVEL_DISKS = 100,     // + level
    CH_POINT_LEVEL_NORMALS = 200,   // + level
    CH_POINT_LEVEL_FACE_INFO = 300, // + level
    CH_MAP_VERTICES = 1000,         // + map index
    CH_MAP_FACES = 2000,            // + map index
    CH_POINT_LEVEL_MAPS = 3000,     // + level * maps + map index
    CH_LEVEL_BASE = 30000,          // + 64 * slot + level for level channels
    CH_LEVEL_LAST = 37039
};

// Channel layout flags. Bits 26-31 carry a level number (see levelOfFlags).
enum MeshChannelFlags : uint32_t {
    CHF_PER_VERTEX = 0x1,
    CHF_FACE_INDICES = 0x2,
    CHF_WHOLE = 0x4,
    CHF_PER_FACE = 0x8,
    CHF_COMPRESSED = 0x10,
    CHF_SETS = 0x20,
    CHF_POINT_LEVEL_DATA = 0x40,
    CHF_POINT_LEVEL_TABLE = 0x80,
    CHF_OWNS_DATA = 0x400,
    CHF_PER_STRAND = 0x800,
    CHF_STRAND_COUNTS = 0x1000,
    CHF_PER_PARTICLE = 0x2000
};

// The number kept in bits 26-31 of a channel's flags.
inline int levelOfFlags(uint32_t flags) { return int(flags >> 26); }

// Voxel kinds.
enum VoxelFlags : uint32_t {
    VF_MESH = 1,
    VF_PREVIEW = 2,
    VF_HAIR = 4,
    VF_PARTICLES = 16,
    VF_INSTANCE = 0x40000000,
    VF_HIDDEN = 0x80000000u
};

// Element of CH_FACE_INFO.
struct FaceInfo {
    int reserved;
    int edgeVisibility;  // bit i: edge from corner i to corner (i+1)%3 is a polygon edge
    int materialId;
};

// Element of CH_POINT_LEVEL_DISKS + level.
struct PointDisk {
    ZkUtils::Vector normal;
    ZkUtils::Vector centre;
    float radius;
    int triangle;
};

// Element of CH_POINT_LEVELS.
struct PointLevelInfo {
    float levelMetric;
    float box[6];
};

static_assert(sizeof(FaceInfo) == 12, "FaceInfo is a 12-byte record");
static_assert(sizeof(PointDisk) == 32, "PointDisk is a 32-byte record");
static_assert(sizeof(PointLevelInfo) == 28, "PointLevelInfo is a 28-byte record");

class MeshVoxel;
struct MeshChannel;

// How MeshVoxel::subdivide refines a voxel.
struct VoxelSubdivSettings {
    int scheme = 0;               // SubdivScheme: 0 Catmull-Clark, 1 Loop, 2 bilinear
    int level = 1;                // uniform refinement steps, 1 to 15
    int mapBorderMode = 0;        // MapBorderMode: 0 none, 1 pin seams, 2 pin borders
    int sharpBoundary = 0;        // non-zero pins every boundary vertex of the geometry
    int subdivideMapChannels = 0; // non-zero: map channels follow the geometry's corners,
                                  // creases and the border mode; zero pins every map vertex
};

// The channels of a voxel block that is being read, as the level loader sees
// them (meshfile_format.cpp implements it over the stream).
class VoxelBlockChannels {
public:
    virtual ~VoxelBlockChannels() {}
    // The header of the block's first channel of an id, or null.
    virtual const MeshChannel* find(int id) const = 0;
    // Reads that channel into out: its header, and its data allocated and
    // owned by out (also for an empty channel). False when the block has no
    // such channel or its data cannot be read; error says why.
    virtual bool read(int id, MeshChannel& out, ErrorChain* error) = 0;
};

// One typed array of a voxel. The first five fields are, field for field, the
// 16-byte channel header of the proxy-mesh file.
struct MeshChannel {
    int elementSize = 0;
    int numElements = 0;
    uint16_t id = 0;
    uint16_t depId = 0;
    uint32_t flags = 0;
    void* data = nullptr;

    // Sets the header and nulls data; with alloc, allocates
    // elementSize * numElements bytes (uninitialised) and sets CHF_OWNS_DATA.
    // Earlier data is not freed.
    void init(int elementSize, int numElements, uint16_t id, uint16_t depId, uint32_t flags,
              bool alloc);
    // A one-element whole channel holding a copy of text with its zero byte
    // (flags CHF_WHOLE | CHF_OWNS_DATA). A null text leaves the channel as is.
    void initString(uint16_t id, const char* text);
    // Allocates the data when there is none and sets CHF_OWNS_DATA; throws
    // std::bad_alloc, the channel unchanged, when memory runs out.
    void allocData();
    // Frees owned data; data is null afterwards either way (the flag stays).
    void freeData();
    // Bytes of elementSize * numElements, 64-bit; negative sizes count as 0.
    uint64_t dataSize() const;
    // The record's size plus its data's, or the record's alone without data.
    uint64_t getMemUsage() const;
    // Sum of the header values and of the data's little-endian words and
    // trailing bytes (wrapping); 0 without data.
    uint32_t checksum() const;

    // Reads (or, with skip, passes over) one channel's data at the stream's
    // position; see meshfile_format.h. False on failure, with the channel
    // left without data.
    static bool readData(MeshVoxel* voxel, PStream* stream, MeshChannel* channel, bool skip);
};

// Point-cloud octree attached by MeshVoxel::makePointCloud. The point-cloud
// code derives its octree from this; the voxel owns it.
class VoxelPointCloud {
public:
    virtual ~VoxelPointCloud() {}
    virtual uint64_t getMemUsage() const = 0;
};

// The voxel's level state while a point-cloud level stands in for its mesh.
// The voxel owns it; it owns the accelerator over the level's disks, which
// the point-cloud code builds (pointcloud_accel.h) and which its destructor,
// defined there, frees.
struct PointLevelState {
    PointCloudAccel* accelerator = nullptr;
    int mapCount = 0;                 // map count n of the loaded level
    RenderGeometryFactory* factory = nullptr;

    PointLevelState() = default;
    ~PointLevelState();
    PointLevelState(const PointLevelState&) = delete;
    PointLevelState& operator=(const PointLevelState&) = delete;

    // Bytes held by the accelerator's tree; 0 without one.
    uint64_t getMemUsage() const;
};

class MeshVoxel {
public:
    VoxelRenderData* renderData = nullptr;     // owned, made by the constructor
    VoxelPointCloud* pointCloud = nullptr;     // owned
    PointLevelState* pointLevelState = nullptr;  // owned; set when a point level stands in
    bool useLevel = false;                     // a point-cloud level stands in for the mesh
    int chosenLevel = -1;                      // point level in use; -1 = the full mesh
    int numLevels = 0;                         // entries of CH_POINT_LEVELS
    int index = 0;                             // index in its source, set by readers
    int numChannels = 0;
    MeshChannel* channels = nullptr;           // new[], owned
    int sorted = 0;                            // non-zero when ordered by id
    ViewParams* view = nullptr;                // borrowed
    float distance = 0.0f;                     // camera distance, set by readers
    int particleTag = 0;                       // copied into the particle descriptions
    uint32_t sampleKey = 0;                    // SubframeKey the voxel was built for
    int renderUseCount = 0;
    ZkUtils::Vector* renderVertices = nullptr; // cached CH_VERTICES data of the render side
    int* renderFaces = nullptr;                // cached CH_FACES data of the render side
    void* pointCloudOwner = nullptr;           // owner handed on with point-cloud hits

    MeshVoxel();
    ~MeshVoxel();
    MeshVoxel(const MeshVoxel&) = delete;
    MeshVoxel& operator=(const MeshVoxel&) = delete;

    // Forgets channels and state without freeing them (memory reused for a
    // new build); releases the render geometry.
    void reset();
    // Frees the bulk block, owned channel data and the channel array, the
    // render geometry, the point-cloud octree and the level state. useLevel,
    // view, distance and index are kept. Harmless twice.
    void freeChannels();

    MeshChannel* getChannel(int id) const;
    // -1: the channel with the smallest id in 1000..1999; else 1000 + index.
    MeshChannel* getMapChannel(int index) const;
    MeshChannel* getMapChannelByConvention(int index, int mode) const;
    void sortChannels();
    uint64_t getMemUsage() const;
    // 1 mesh, 2 hair, 3 particles, 0 none.
    int getGeometryType() const;
    // The transform at t in [0, 1] from CH_TRANSFORMS; false without one.
    bool getTransform(TransformKey& out, float t) const;
    bool getVoxelReference(int& out) const;
    bool getChannel50Value(int& out) const;

    void* getVertexData() const;
    void* getFaceData() const;
    void* getFirstMapData() const;
    void* getChannel3Data() const;
    void* getFaceInfoData() const;
    void* getVelocityData() const;
    void* getLevelDiskData() const;
    int getNumLevelDisks() const;
    int getNumFaces() const;
    int getNumStrands() const;
    int getNumParticles() const;

    int* getHairCountsData() const;
    int* getHairOffsetsData() const;
    int* getKeptHairData() const;
    ZkUtils::Vector* getHairPointsData(int selector) const;
    ZkUtils::Vector* getHairTangentsData(int selector) const;

    // Point-cloud levels (pointcloud.h): builds the levels and appends their
    // channels (always 1); the octree's level count and the disks of level L,
    // 0 without an octree.
    int makePointCloud(float pointSize);
    int getNumPointLevels() const;
    int getNumPointsAtLevel(int level) const;

    // One voxel block of the proxy-mesh file at the stream's position
    // (meshfile_format.cpp). writeToStream sets CHF_COMPRESSED on every
    // channel; it fails, naming the channel, when a channel cannot be written.
    // readFromStream reads into an empty voxel; on failure the voxel is left
    // empty and the error says why. A voxel with multiresolution levels is
    // read at its base level without its level channels' data, or built by
    // readLevelsForView for a view or a fixed level. With storedLevels every
    // channel is read as it is stored, as a writer that carries the voxel
    // over needs it: the level channels with their data, the full mesh (no
    // point-cloud level stands in) and no level built. With entry, the
    // channels are checked against each other and against the entry
    // (checkVoxelChannels): as stored, by their headers, before a level
    // loader builds any; else once loaded, the loaded data included. A voxel
    // that fails the check is left empty with its reason.
    ErrorChain writeToStream(PStream* stream);
    bool readFromStream(PStream* stream, float timeOffset, const int* levelLoading,
                        const float* levelErrorScale, const bool* levelViewFlag,
                        ErrorChain* error = nullptr, bool storedLevels = false,
                        const ZkUtils::VoxelEntryFacts* entry = nullptr);
    // Builds the mesh channels (0, 1, 4, 5, 6, map channels) of a voxel with
    // multiresolution levels from the block's level channels: with a view,
    // each base triangle refined as far as the camera needs; else the fixed
    // level *levelLoading (at most the finest). The channels it fills own
    // their data. False, with the reason, when a channel cannot be read
    // (level_loader.cpp).
    bool readLevelsForView(const int* levelLoading, VoxelBlockChannels& block,
                           const float* levelErrorScale, const bool* levelViewFlag,
                           ErrorChain* error);
    // The multiresolution level the voxel shows when level `asked` is loaded
    // without a view: asked, at most its finest (channel 0's level count - 1),
    // lowered while that level's vertex or triangle channel is missing or
    // holds elements of another size; 0 without levels. Reads channel headers
    // only, which a voxel read at any level keeps (level_loader.cpp).
    int shownLevel(int asked) const;

    // Subdivides the voxel's mesh in place through OpenSubdiv: channels 0, 1,
    // 6, 4, the map channels (1000 + k, with 2000 + k when they have faces of
    // their own) and 7 are replaced by the refined ones, whole-value channels
    // (CHF_WHOLE) are kept and every other channel is dropped. `threads` may
    // be null (a manager is then made for the call). A voxel without
    // vertices or triangles is left as it is. A damaged voxel (a channel
    // whose element size, count, data or dependency does not fit, an index
    // outside its vertices), a refused subdivision, a failed task or a
    // cancel give an error and leave the voxel as it was. Memory that runs
    // out (on this thread or in a task) is no refusal: std::bad_alloc (or
    // the pools' out-of-memory ExceptionMsg) goes on to the caller, the
    // voxel as it was. A map channel that
    // is damaged or cannot be refined with the geometry is left out alone:
    // the rest is subdivided and *leftOut (when given) receives one record
    // per such channel with the reason, and one counting the polygons the
    // refinement left out (a vertex at two corners) with the first (empty
    // when none, and on an error).
    // The caller owns the voxel for the whole call. Defined in the
    // subdivision library (subdivision/voxel_subdivision.cpp): programs that
    // call it link zk_subdivision.
    static ErrorChain subdivide(MeshVoxel& voxel, const VoxelSubdivSettings& settings,
                                ZkUtils::ThreadManager* threads, ErrorChain* leftOut = nullptr);
};

// Stores the factory in the voxel's render-data record (nothing without one).
void setGeometryFactory(MeshVoxel* voxel, RenderGeometryFactory* factory);
