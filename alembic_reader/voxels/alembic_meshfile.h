// AlembicMeshFile: an Alembic archive shown as a mesh file whose voxels are
// the archive's geometry objects.
//
// Opening walks the object hierarchy below an object path and makes one
// reader (AlembicVoxel) per poly mesh and subdivision surface (mesh voxels),
// curves object (hair voxels) and points object (particle voxels) found
// there; each reader is one voxel of the file, and a file with readers ends
// with the preview voxel (alembic_preview.h). After the walk the readers may be
// sorted by full name; then readers whose objects have equal property
// digests are linked as instances (with instancing on: the first reader of a
// digest in reader order is the source, every later one of the same kind
// instances it), object and material ids are numbered (a source always
// before its instances), colour sets get file-wide map indices, and the
// sets data and material bindings are filled.
//
// An object that cannot be read (an unresolved instance, a damaged schema)
// is skipped with a message (openMessages); the rest of the file opens. An
// archive that cannot be opened (missing, not an archive, the HDF5 back end,
// damaged) fails with the reason. Whenever a read fails (the open, an object
// skipped, a voxel, a box, a count, a build that leaves something out), the
// file is looked at first: one cut shorter while it is read ends a program
// that catches the faults of mapped inputs with "NAME changed while it was
// read" (AlembicArchive::endIfFileChanged) instead of the damage it seems.
//
// Instances can show the objects below their sources many times over (a
// source shown twice at each of 18 levels shows its objects 2^18 times), and
// the walk meets every object shown. Before it starts, the objects it would
// meet below the object path are counted (ArchiveObject::objectsShown); a
// count above both the objects the archive stores and kMaxObjectsShown is
// refused with the count and the path. So the objects an open meets grow
// with the file, never with the expansion of its instances alone.
//
// Voxels are built on demand by the readers and shared between threads
// through the voxel cache (voxel_cache.h). Voxel indices outside
// [0, getNumVoxels()) give no voxel, the empty box and flags 0. Every
// MeshInterface entry catches what a reader throws: a box query gives the
// empty box, a voxel request null (the entry stays idle for a retry) and
// the reason, named with the object and frame, stays for getVoxelError. An
// object that has nothing at some time gives null at that time only.
//
// Threads: open, close, the setters and setParams run on the owning thread
// while no other thread uses the file. getVoxelSample, releaseVoxel,
// getVoxelBBoxSample, getVoxelFlags and getMaterialBinding may run from any
// number of threads after open. Lock order: the cache lock is never held
// while the load lock is taken (see voxel_cache.h); box queries take no lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "alembic_reader/archive/archive.h"
#include "alembic_reader/voxels/alembic_options.h"
#include "alembic_reader/voxels/alembic_voxel.h"
#include "alembic_reader/voxels/voxel_cache.h"
#include "foundation/core/error.h"
#include "foundation/core/hashmap.h"
#include "foundation/core/table.h"
#include "meshfile/reading/meshfile.h"
#include "meshfile/format/meshsets.h"
#include "meshfile/voxels/voxel_errors.h"

namespace ZkUtils {

struct ChannelList;

class AlembicMeshFile : public MeshFile, public VoxelErrorSource, private VoxelBuildSource {
public:
    // The back end an archive was found to use.
    enum CoreType { CORE_HDF5 = 0, CORE_OGAWA = 1, CORE_NONE = 2 };

    AlembicMeshFile();
    ~AlembicMeshFile() override;
    AlembicMeshFile(const AlembicMeshFile&) = delete;
    AlembicMeshFile& operator=(const AlembicMeshFile&) = delete;

    // MeshInterface.
    int getNumFrames() override { return options.numFrames(); }
    // A new frame, like setFps and setParams, starts the cache anew
    // (AlembicVoxelCache::timeChanged): voxels still held stay with their
    // holders, and every later request builds for the new time.
    void setCurrentFrame(float frame) override;
    int getNumVoxels() override { return readers.count; }
    StaticBox& getVoxelBBoxSample(StaticBox& out, int index, SubframeKey key) override;
    StaticBox& getVoxelBBox(StaticBox& out, int index) override { return getVoxelBBoxSample(out, index, 0); }
    uint32_t getVoxelFlags(int index) override;
    MeshVoxel* getVoxelSample(int index, SubframeKey key, uint64_t* memUsage, ViewParams* view) override;
    MeshVoxel* getVoxelView(int index, uint64_t* memUsage, ViewParams* view) override
    {
        return getVoxelSample(index, 0, memUsage, view);
    }
    MeshVoxel* getVoxel(int index, uint64_t* memUsage) override { return getVoxelSample(index, 0, memUsage, nullptr); }
    void releaseVoxelByIndex(int, uint64_t*) override {}
    void releaseVoxel(MeshVoxel* voxel, uint64_t* freedMem) override;
    int getType() override { return 2; }
    MaterialBinding& getMaterialBinding(MaterialBinding& out, int reserved, int materialId) override;

    // MeshFile.
    int openObjectPath(const char* fileName, const char* objectPath) override;
    int open(const char* fileName) override { return openObjectPath(fileName, ""); }
    void close() override;
    void computeVoxelDistances(DistanceProvider*) override {}
    void setFps(float fps) override;
    void setSmoothNormals(int on, float angle) override;
    void setPreciseBounds(int on) override { options.preciseBounds = on; }
    void setMaxPreviewFaces(int n) override { options.maxPreviewFaces = n; }
    void setMaxPreviewStrands(int n) override { options.maxPreviewStrands = n; }
    void setSplitByFaceSets(int on) override { options.splitByFaceSets = on; }
    void setUseFullNames(int on) override { options.useFullNames = on; }
    void setVoxelVisibility(const BitMask& mask) override;
    void setApplyParentXforms(int on) override { options.applyParentXforms = on; }
    void setHairWidthScale(float s) override { options.hairWidthScale = s; }
    void setRenderContext(RenderGeometryFactory* factory) override { renderContext = factory; }
    void setMaxPreviewParticles(int n) override { options.maxPreviewParticles = n; }
    void setParticleSizeScale(float s) override { options.particleSizeScale = s; }
    void setParams(MeshFileParams* params) override;
    void setThreadManager(ThreadManager* manager) override { threadManager = manager; }
    void setMaterialResolver(MaterialResolver* resolver) override { materialResolver = resolver; }

    // The open with the reason of a failure (error receives it when given).
    bool openObjectPath(const char* fileName, const char* objectPath, ErrorChain* error);
    // What open skipped (objects that could not be read); empty when nothing.
    const ErrorChain& openMessages() const { return messages; }
    // Why the last build of voxel index at the current frame failed (the
    // object, the frame and the reason); no error when it built, when the
    // object has nothing at that time, or before it was asked for.
    ErrorChain getVoxelError(int index) override { return getVoxelSampleError(index, 0); }
    ErrorChain getVoxelSampleError(int index, SubframeKey key) { return cache.buildError(index, key); }

    // Time of a motion sample (see alembic_options.h).
    void getSampleTime(SubframeKey key, double* t, float* dt) const { options.sampleTime(key, t, dt); }
    // Sum over the visible, non-instance readers of a kind of their
    // primitives at t, each times (1 + its instances); a reader whose count
    // cannot be read (or is negative) adds nothing.
    int64_t countPrimitives(uint32_t kindMask, double t) const;
    // The preview (alembic_preview.h): the box of every mesh, hair and
    // particle reader over [t, t + dt]; and a new preview voxel at t, built
    // under the load lock from reduced voxels of its own.
    void getPreviewBBox(StaticBox& out, double t, float dt) const;
    MeshVoxel* buildPreviewVoxel(int voxelIndex, double t, float dt);
    // The file-wide map index of a colour set, or -1.
    int findColorSetIndex(const char* name) const;

    const AlembicFileOptions& getOptions() const { return options; }
    AlembicFileOptions& editOptions() { return options; }
    // Most objects a walk meets when instances show more than the archive
    // stores (see the top of this file).
    static constexpr uint64_t kMaxObjectsShown = 65536;
    AlembicVoxel* getReader(int index) const;
    int getCoreType() const { return coreType; }
    // The size of the archive opened, from its mapping (never its name once
    // more); 0 while none is open.
    uint64_t getArchiveBytes() const { return archiveBytes; }
    const DefaultMeshSetsData& getSetsData() const { return setsData; }
    RenderGeometryFactory* getRenderContext() const { return renderContext; }
    ThreadManager* getThreadManager() const { return threadManager; }
    // Readers made of each kind (meshes, hair, particles), instances included.
    int meshCount = 0, hairCount = 0, particleCount = 0;
    // Numbering state: the next material id, the last object id, the most
    // UV sets of one reader.
    int nextMaterialId = 0, objectCounter = 0, maxUvSets = 0;

    // The voxel cache, for tests and the preview's nested requests.
    AlembicVoxelCache& voxelCache() { return cache; }

protected:
    // Makes the reader of one geometry object (null for other objects);
    // widens the time range by the object's samples. Throws or reports
    // through why when the object cannot be read. Tests override it.
    virtual AlembicVoxel* createGeometryReader(const ArchiveObject& object, ErrorChain* why);

private:
    struct FoundReader {
        AlembicVoxel* reader;
        Digest128 digest;
        CharString fullName;   // only when the readers are sorted by name
    };

    MeshVoxel* buildVoxel(int index, SubframeKey key, ErrorChain& why) override;
    // Follows the path from object, then walks every object below the one
    // it names (walkObjects) once the count of what it shows passes.
    void walkHierarchy(const ArchiveObject& object, class ObjectPathTokens& path, uint64_t storedObjects,
                       Table<ArchiveObject>& parents, Table<FoundReader>& found);
    void walkObjects(const ArchiveObject& object, Table<ArchiveObject>& parents, Table<FoundReader>& found);
    void createReader(const ArchiveObject& object, const Table<ArchiveObject>& parents,
                      Table<FoundReader>& found);
    void collectParentXforms(AlembicVoxel* reader, const Table<ArchiveObject>& parents);
    void addReaders(Table<FoundReader>& found);
    void assignObjectIds(uint32_t kindMask);
    void registerColorSets(uint32_t kindMask);
    void fillSetsData();
    // Append the preview channels of one kind (alembic_preview.cpp).
    void buildMeshPreview(ChannelList& list, double t, float dt);
    void buildHairPreview(ChannelList& list, double t, float dt);
    void buildParticlePreview(ChannelList& list, double t, float dt);
    void note(const char* fmt, ...) ZK_PRINTF_FORMAT(2, 3);

    AlembicFileOptions options;
    // Tables of one entry per object grow by doubling, so that opening costs
    // the objects shown, not their square.
    Table<AlembicVoxel*> readers;        // owned; index i is voxel i
    HashMap<const char*, int> colorSetIndex;
    Table<CharString> colorSetNames{100};
    DefaultMeshSetsData setsData;
    Table<MaterialBinding> materialBindings{100};
    HashMap<Digest128, int> instanceMap;
    int coreType = CORE_NONE;
    uint64_t archiveBytes = 0;
    // The archive open (its readers share it), for the look at its file
    // when a read fails: one cut shorter while it is read ends the program
    // in words (AlembicArchive::endIfFileChanged).
    AlembicArchive archive;
    RenderGeometryFactory* renderContext = nullptr;
    ThreadManager* threadManager = nullptr;
    MaterialResolver* materialResolver = nullptr;
    AlembicVoxelCache cache;
    ErrorChain messages;
    // The parent transforms of the readers, each opened once (stable
    // addresses; cleared with the readers). One allocation each: a
    // transform's view is a few hundred bytes, and there is one for many
    // objects.
    std::vector<std::unique_ptr<XformSchema>> xformStore;
    // While open walks: for each entry of its parents, the transform opened
    // for it (null: not yet, or not a transform).
    Table<const XformSchema*> walkXforms;
};

// Makes makeMeshFile answer AlembicMeshFile for files with the "abc" extension.
void registerAlembicMeshFile();

} // namespace ZkUtils
