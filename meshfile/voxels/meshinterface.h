// ZkUtils::MeshInterface: the abstract source of voxelised geometry.
//
// A source has frames; in its current frame it has voxels, each with a box, a
// kind (VoxelFlags) and, on request, a MeshVoxel that the caller gives back
// through releaseVoxel of the same source. Boxes and kinds are answered
// without loading the voxel. The class also carries, implemented once for all
// sources, the whole-file save and the incremental save of the proxy-mesh
// file (meshfile_format.cpp); subclasses never override those.
//
// Save operations return 1 on success and 0 when the bytes could not be
// written; the incremental state keeps the first error for the caller
// (IncrementalSaveState::error).
#pragma once

#include <cstdint>

#include "foundation/core/charstring.h"
#include "foundation/core/vecmath.h"
#include "meshfile/voxels/meshvoxel.h"

class PStream;
class ViewParams;
struct IncrementalSaveState;

// Key of a motion sub-sample: low 16 bits the sample index, high 16 bits the
// number of samples (0: no count given, the reader's default); 0 is the frame
// itself.
typedef uint32_t SubframeKey;

// The host's options for a mesh file reader, a versioned record owned by the
// caller. Each group of fields is read from the version named beside it
// (versions 257 to 263 are in use; a higher version reads what 263 reads).
// Readers of the proxy-mesh file read frameOffsetOut alone.
struct MeshFileParams {
    int32_t version = 0;
    int32_t sortByName = 0;
    int32_t flipFlags = 0;
    float* frameOffsetOut = nullptr;          // receives the reader's frame offset
    const char* velocityAttrName = nullptr;   // 258: copied; null empties it
    CharString paramsText;                    // 259: shared
    int32_t subdivisionEnable = 0;            // 259
    // 259: the mesh file's defaults: Catmull-Clark, level 1, pinned seams,
    // map channels refined with the geometry.
    VoxelSubdivSettings subdivisionSettings{0, 1, 1, 0, 1};
    int32_t instancing = 0;                   // 260
    float velocityScale = 1.0f;               // 261
    int32_t motionBlur = 0;                   // 262
    int32_t motionSamples = 1;                // 262
    float shutterLength = 1.0f;               // 262
    float shutterCenter = 0.5f;               // 262
    int32_t noHairInstancing = 0;             // 263
};

// A material's binding as a source reports it.
struct MaterialBinding {
    CharString text;
    int value = 0;

    // Copies the value; the copy's text stays empty.
    void get(MaterialBinding& out) const
    {
        out.text = CharString();
        out.value = value;
    }
};

namespace ZkUtils {

class MeshInterface {
public:
    MeshInterface() {}

    virtual int getNumFrames() { return 1; }
    virtual void setCurrentFrame(float frame) { (void)frame; }
    virtual int getNumVoxels() = 0;
    virtual StaticBox& getVoxelBBoxSample(StaticBox& out, int index, SubframeKey key);
    virtual StaticBox& getVoxelBBox(StaticBox& out, int index) = 0;
    virtual uint32_t getVoxelFlags(int index) = 0;
    virtual MeshVoxel* getVoxelSample(int index, SubframeKey key, uint64_t* memUsage,
                                      ViewParams* view);
    virtual MeshVoxel* getVoxelView(int index, uint64_t* memUsage, ViewParams* view);
    virtual MeshVoxel* getVoxel(int index, uint64_t* memUsage) = 0;
    virtual void releaseVoxelByIndex(int index, uint64_t* freedMem);
    virtual void releaseVoxel(MeshVoxel* voxel, uint64_t* freedMem) = 0;

    // Whole-file save of the current frame. 1 on success, 0 on failure.
    virtual int saveToStream(PStream* stream);
    // Creates (or truncates) the file and saves into it; true when every
    // byte was written and the file closed.
    virtual bool saveToFile(const char* path);

    // The union of every voxel's box; the empty box without voxels.
    virtual StaticBox& getBBox(StaticBox& out);

    // Incremental save: begin writes the header of a new file, or with append
    // reads the tables of an existing one; null on failure.
    virtual IncrementalSaveState* incrementalSave_begin(PStream* stream, int append);
    virtual int incrementalSave_addVoxel(MeshVoxel* voxel, const StaticBox& box, uint32_t flags,
                                         IncrementalSaveState* state);
    virtual int incrementalSave_nextFrame(IncrementalSaveState* state);
    // Writes the tables, then points the header at them, and frees the state.
    virtual int incrementalSave_end(IncrementalSaveState* state);

    // Declared here so that the operations keep their slot order.
    virtual ~MeshInterface() {}

    // 0 for the base; file readers answer their own kind.
    virtual int getType() { return 0; }
    virtual MaterialBinding& getMaterialBinding(MaterialBinding& out, int reserved, int materialId);
};

// The release of sources whose voxels are built on request and owned by the
// source: frees the voxel's channels and reports nothing.
void releaseOwnedVoxel(MeshVoxel* voxel, uint64_t* freedMem);

} // namespace ZkUtils
