// ZkUtils::MeshFile: a mesh source backed by a file, and DefMeshFile, the
// reader of the proxy-mesh file.
//
// A MeshFile adds open and close to the mesh interface, and the option
// setters that a renderer calls before it asks for voxels; the base ignores
// every option (readers implement the ones they honour).
//
// DefMeshFile reads the frame tables when it opens and loads a voxel from the
// file when it is first asked for. Voxels are shared between threads: each
// entry has an atomic use count (bits 0-30 users, bit 31 loaded). The first
// user loads the voxel under the load lock; later users get it with one
// atomic increment. The last release frees it: the final compare-and-swap of
// the count, and taking the entry's voxel pointer, happen under the load lock
// (a load stores the pointer under it), and the voxel is destroyed outside
// the lock. A voxel that cannot be read is handed out empty; its error stays
// with the entry (getVoxelError) while it is loaded. Every voxel is checked
// as it is read (checkVoxelChannels, meshfile/format/voxel_channel_check.h):
// a kind the format does not define, channels that disagree with each other
// (counts, indices, level bits, geometry that comes apart), or a mesh, hair
// or particle voxel whose block holds no geometry (a preview: no channel)
// while its table entry gives it a real, non-empty box cannot be read either.
//
// Lock order: setsLock before loadLock, never the other way round (the lazy
// read of the sets data loads the preview voxel while holding setsLock).
//
// Open, close, setCurrentFrame, computeVoxelDistances, setVoxelVisibility,
// the option setters and setParams take no lock: the host calls them while no
// other thread uses the file. Voxels still held when the file closes (or is
// opened again) stay valid until their users release them.
#pragma once

#include <atomic>
#include <cstdint>

#include "foundation/core/error.h"
#include "foundation/core/hashmap.h"
#include "foundation/os/locks.h"
#include "foundation/streams/stream.h"
#include "foundation/core/table.h"
#include "meshfile/voxels/meshinterface.h"
#include "meshfile/format/meshsets.h"
#include "meshfile/format/objectinfo.h"
#include "meshfile/voxels/view_params.h"
#include "meshfile/voxels/voxel_errors.h"

namespace ZkUtils {
class ThreadManager;

class MeshFile : public MeshInterface {
public:
    // 1 on success, 0 on failure. objectPath selects a part of the file for
    // readers that have parts.
    virtual int openObjectPath(const char* fileName, const char* objectPath) = 0;
    virtual int open(const char* fileName) = 0;
    virtual void close() = 0;
    // Per-voxel camera distances of the current frame.
    virtual void computeVoxelDistances(DistanceProvider* provider) = 0;

    virtual void setFps(float) {}
    virtual void setSmoothNormals(int, float) {}
    virtual void setPreciseBounds(int) {}
    virtual void setMaxPreviewFaces(int) {}
    virtual void setMaxPreviewStrands(int) {}
    virtual void setSplitByFaceSets(int) {}
    virtual void setUseFullNames(int) {}
    // Bit i clear hides voxel i of the current frame (VF_HIDDEN).
    virtual void setVoxelVisibility(const BitMask&) {}
    // Masks over the preview's triangles, hair strands and particles.
    virtual void setPreviewFaceMask(const BitMask&) {}
    virtual void setHairStrandMask(const BitMask&) {}
    virtual void setApplyParentXforms(int) {}
    virtual void setHairWidthScale(float) {}
    virtual void setRenderContext(RenderGeometryFactory*) {}
    virtual void setMaxPreviewParticles(int) {}
    virtual void setParticleMask(const BitMask&) {}
    virtual void setParticleSizeScale(float) {}
    virtual void setParams(MeshFileParams*) {}
    virtual void setThreadManager(ThreadManager*) {}
    virtual void setMaterialResolver(MaterialResolver*) {}
    // Level-of-detail settings handed to the voxel reader: a fixed level
    // (0: none), the view's error scale, and a flag passed to the view.
    virtual void setLevelLoading(const int*) {}
    virtual void setLevelErrorScale(const float*) {}
    virtual void setLevelViewFlag(const bool*) {}
};

} // namespace ZkUtils

// One voxel of one frame of an open proxy-mesh file.
struct FileVoxelEntry {
    uint64_t offset = 0;             // file position of the voxel block
    ZkUtils::StaticBox box;          // from the voxel table
    uint32_t flags = 0;              // VoxelFlags; VF_HIDDEN is the reader's own
    float distance = 0.0f;           // from computeVoxelDistances, handed to the voxel
    std::atomic<uint32_t> useCount{0};     // bits 0-30 users, bit 31 loaded
    std::atomic<MeshVoxel*> voxel{nullptr};  // meaningful while bit 31 is set
    ErrorChain loadError;            // why the loaded voxel is empty; guarded by loadLock
};

// The entries of one frame, sized exactly.
struct FileFrameTable {
    int count = 0;
    FileVoxelEntry* entries = nullptr;  // new[], owned

    explicit FileFrameTable(int n);
    ~FileFrameTable();
    FileFrameTable(const FileFrameTable&) = delete;
    FileFrameTable& operator=(const FileFrameTable&) = delete;
};

class DefMeshFile : public ZkUtils::MeshFile, public ZkUtils::VoxelErrorSource {
public:
    DefMeshFile();
    ~DefMeshFile() override;
    DefMeshFile(const DefMeshFile&) = delete;
    DefMeshFile& operator=(const DefMeshFile&) = delete;

    // MeshInterface. Indices outside the current frame give the empty box,
    // flags 0, no voxel, and a release that does nothing.
    int getNumFrames() override;
    // Frame numbers wrap around the frame count (negative ones too); the
    // fractional part becomes the voxel reader's time offset. Nothing happens
    // without frames or for a frame that is not a number.
    void setCurrentFrame(float frame) override;
    int getNumVoxels() override;
    ZkUtils::StaticBox& getVoxelBBoxSample(ZkUtils::StaticBox& out, int index,
                                           SubframeKey key) override;
    ZkUtils::StaticBox& getVoxelBBox(ZkUtils::StaticBox& out, int index) override;
    uint32_t getVoxelFlags(int index) override;
    MeshVoxel* getVoxelSample(int index, SubframeKey key, uint64_t* memUsage,
                              ViewParams* view) override;
    MeshVoxel* getVoxelView(int index, uint64_t* memUsage, ViewParams* view) override;
    MeshVoxel* getVoxel(int index, uint64_t* memUsage) override;
    void releaseVoxelByIndex(int index, uint64_t* freedMem) override;
    void releaseVoxel(MeshVoxel* voxel, uint64_t* freedMem) override;
    int getType() override { return 1; }
    MaterialBinding& getMaterialBinding(MaterialBinding& out, int reserved,
                                        int materialId) override;

    // MeshFile.
    int openObjectPath(const char* fileName, const char* objectPath) override;
    int open(const char* fileName) override;
    void close() override;
    void computeVoxelDistances(DistanceProvider* provider) override;
    void setVoxelVisibility(const BitMask& mask) override;
    void setPreviewFaceMask(const BitMask& mask) override { previewFaceMask = mask; }
    void setHairStrandMask(const BitMask& mask) override { hairStrandMask = mask; }
    void setParticleMask(const BitMask& mask) override { particleMask = mask; }
    void setRenderContext(RenderGeometryFactory* factory) override { geometryFactory = factory; }
    // Writes the preview's frame offset (channel 45) through frameOffsetOut.
    void setParams(MeshFileParams* params) override;
    void setMaterialResolver(MaterialResolver* resolver) override { materialResolver = resolver; }
    void setLevelLoading(const int* value) override;
    void setLevelErrorScale(const float* value) override;
    void setLevelViewFlag(const bool* value) override;
    // On: voxels are loaded with every channel as it is stored (their
    // multiresolution level channels included, MeshVoxel::readFromStream's
    // storedLevels), for a writer that carries them over; the level settings
    // and views are then not used. Off (the default): as a renderer reads
    // them. Set it while no voxel is loaded.
    void setStoredLevels(bool on) { storedLevels = on; }

    // The open with the reason of a failure.
    bool open(const char* fileName, ErrorChain* error);
    // The last voxel whose flags have VF_PREVIEW, loaded; null when none.
    // The caller releases it.
    MeshVoxel* getPreviewVoxel();
    // Why voxel index of the current frame was handed out empty; no error
    // when it loaded well or is not loaded.
    ErrorChain getVoxelError(int index) override;
    // File position of voxel index's block in the current frame; 0 for none.
    uint64_t getVoxelOffset(int index) const;
    // Of the file opened (its descriptor, never its name once more): its
    // size and the position of its voxel tables as they were read when it
    // opened; 0 while nothing is open.
    int64_t getFileBytes() const { return fileBytes; }
    uint64_t getTablesOffset() const { return tablesOffset; }
    int getCurrentFrame() const { return currentFrame; }
    float getFrameFraction() const { return frameFraction; }
    const ZkUtils::DefaultMeshSetsData& getSetsData() const { return setsData; }

private:
    Table<FileFrameTable*> frames{100};
    PFileStream stream;
    int64_t fileBytes = 0;           // of the open file, as opened
    uint64_t tablesOffset = 0;       // of the open file, as opened
    CriticalSection loadLock;        // serialises loads; guards voxel pointers and orphans
    int currentFrame = 0;
    float frameFraction = 0.0f;
    BitMask previewFaceMask;
    BitMask hairStrandMask;
    BitMask particleMask;
    HashMap<int, MaterialBinding> bindings;
    ZkUtils::DefaultMeshSetsData setsData;
    CriticalSection setsLock;        // taken before loadLock, never after
    std::atomic<int> setsLoaded{0};
    DistanceProvider* distanceProvider = nullptr;
    RenderGeometryFactory* geometryFactory = nullptr;
    MaterialResolver* materialResolver = nullptr;
    int levelLoading = 0;
    float levelErrorScale = 1.0f;
    bool levelViewFlag = false;
    bool storedLevels = false;

    // Voxels still held by users when their file was closed: destroyed at
    // their last release, or with the reader. Guarded by loadLock.
    struct HeldVoxel {
        MeshVoxel* voxel;
        uint32_t users;
    };
    Table<HeldVoxel> orphans{16};

    FileVoxelEntry* entryAt(int index) const;
    void releaseEntry(FileVoxelEntry* entry, uint64_t* freedMem);
    void clearFrameTable(FileFrameTable* table);
    FileFrameTable* addFrameTable(int count);
    void applyPreviewMasks(MeshVoxel* preview);
};
