// The voxelizer: any mesh source written as a proxy-mesh file.
//
// For every frame of the source it walks the source's voxels, cuts each mesh,
// hair and particle voxel into pieces of bounded size (mesh_subdivider.h,
// hair_particle_subdivider.h), optionally adds point-cloud levels to the mesh
// pieces (pointcloud.h), writes every piece through the incremental save and
// keeps the per-object accounting of the preview voxel (objectinfo.h) up to
// date (a source voxel belongs to the object whose voxel range in the
// source's preview holds it, as in a file written before; without ranges the
// k-th voxel of a kind belongs to object k); the preview voxel is written
// last in each frame, then the tables.
//
// A voxel that the source lists but cannot give (it hands out null or an
// empty voxel with a reason, voxel_errors.h) fails the write, and so does one
// that cannot be written whole (voxel_check.h: a position or box that is not
// finite, elements, level triangles or channels its cut cannot place or would
// not carry, pieces that together hold fewer elements than it): the error
// names the voxel, the frame and
// file as the source names them (voxelPlace), the object the preview gives it
// and the reason. A voxel that is empty because the source has nothing there
// is written as nothing.
//
// Failures are reported, never success: a file that cannot be created, a
// piece, preview or table that cannot be written (a full device, a channel
// that cannot be compressed or has no data) or a failed close ends the call
// with an error chain whose newest record comes from
// "ZkUtils::subdivideMeshToFile"; a voxel or piece that cannot be written is
// named there as a voxel that cannot be written whole is.
//
// A cancel (ProgressCallback::checkAbort, polled after each written piece)
// ends the pieces of the current source voxel; the next source voxels are
// still cut and each writes pieces up to the next poll that reports a cancel;
// the preview and the tables are then written as usual, so the file stays
// valid. The object infos and voxel counts written into the preview count
// only the pieces that were written.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/core/error.h"
#include "foundation/core/vecmath.h"

class MeshVoxel;
class ObjectInfoList;

namespace ZkUtils {
class MeshInterface;
class ProgressCallback;
}

struct SubdivideParams {
    int32_t subdivide;                // non-zero: cut voxels and keep object infos; 0: copy voxels
    int32_t maxFacesPerVoxel;         // largest number of triangles in a mesh piece
    int32_t maxHairSegmentsPerVoxel;  // largest number of hair segments in a hair piece
    int32_t maxParticlesPerVoxel;     // largest number of particles in a particle piece
    int32_t mergeVoxels;              // non-zero: join the voxels of each kind before cutting
    int32_t singleFrame;              // non-zero: one frame, the source's frame never set
};

namespace ZkUtils {

// Writes `source` to the file at `path` (UTF-8). append: add one frame to an
// existing proxy-mesh file (a file without a valid header is an error, -1).
// makePointClouds:
// point-cloud levels of the given point size on every mesh piece. `progress`
// may be null. result is empty on success; returns result.
//
// numThreads: threads that compress the channels (0: getDefaultNumThreads;
// above kMaxThreadCount, or negative, is an argument error). With 1
// everything runs on the calling thread; a thread of more that cannot be
// started fails the call (the chain names the thread manager's reason). With more, the pieces of a
// source voxel (and the channels of every voxel) are compressed by workers
// and the calling thread while the calling thread goes on cutting, at most
// numThreads + 2 pieces ahead of the one being written; the file, the
// failures and the cancel points are the same as with 1 (parallel_block_writer.h).
// The source, the progress callback and the file are used by the calling
// thread alone, and all pieces of a source voxel are written before the
// voxel is given back.
//
// A new file is written under a temporary name beside the file it replaces
// (the file a symbolic link leads to: resolveOutputTarget; a link to nothing
// is an error and stays as it is) and renamed over it once complete. `check`,
// when given, is called with the complete, closed temporary file's name just
// before that rename; false fails the call with the chain it filled in, the
// temporary file is removed and the old file stays as it was. (Appending
// changes the file in place: no check.) A path that names a device, a pipe
// or a socket (also through a link) is refused before anything opens it:
// "Cannot create file" with the reason "not a regular file (a device)" (or
// "(a pipe)", "(a socket)"), and nothing is written.
//
// The new file is made durable before it replaces the old one, and the
// replacement after it (its folder is synchronised).
using WrittenFileCheck = std::function<bool(const char* writtenFile, ErrorChain& why)>;
ErrorChain& subdivideMeshToFile(ErrorChain& result, MeshInterface* source, const char* path,
                                const SubdivideParams* params, ProgressCallback* progress, int append,
                                int makePointClouds, float pointSize, int numThreads = 0,
                                const WrittenFileCheck& check = WrittenFileCheck());

// Many files written one after another by one caller, as subdivideMeshToFile
// writes each, sharing what holds for all of them: the threads that compress
// (started for the first file that uses them; a thread that could not be
// started fails every file), the look for the process's temporary-file gate
// (temporary_file_gate.h), and the waits for the device. write leaves each
// new file complete and checked under its temporary name; commit makes them
// all durable together, then replaces the files one by one in the order
// written, then synchronises each folder once. What a failed write or commit
// leaves: its own file's old content and no temporary file; files committed
// before stay replaced. Files written and not committed are removed when the
// batch goes (an interrupt's clean-up removes them too). Used by one thread.
class VoxelFileBatch {
public:
    // numThreads as for subdivideMeshToFile (checked by write).
    explicit VoxelFileBatch(int numThreads = 0);
    ~VoxelFileBatch();
    VoxelFileBatch(const VoxelFileBatch&) = delete;
    VoxelFileBatch& operator=(const VoxelFileBatch&) = delete;

    // subdivideMeshToFile's write, up to the replace: an appended file is
    // changed in place and done; a new file waits for commit. `progress` is
    // told of the file's success at commit, so it must live until then.
    ErrorChain& write(ErrorChain& result, MeshInterface* source, const char* path, const SubdivideParams* params,
                      ProgressCallback* progress, int append, int makePointClouds, float pointSize,
                      const WrittenFileCheck& check = WrittenFileCheck());
    // Makes the files written since the last commit durable and replaces
    // with them the files they were written for. result is empty on
    // success: "Could not write file ... through to its device" (nothing
    // replaced), "Cannot replace file" (that file and those after it keep
    // their old content), or "Could not write folder ... through to its
    // device" (the files are replaced, the new names may not last a crash).
    // `replaced` (when given) receives the paths, as write was given them,
    // of the files replaced, in order. The renames pass the process's
    // temporary-file gate as one (ReplacementPass): an interrupt that comes
    // meanwhile lets them all finish first.
    ErrorChain& commit(ErrorChain& result, std::vector<std::string>* replaced = nullptr);

    struct State;

private:
    std::unique_ptr<State> state_;
};

} // namespace ZkUtils

// The object-info list kept in channel `channelId` of a voxel: *out becomes a
// new list, or stays null when the voxel or the channel is missing or the
// blob is damaged.
void readObjectInfosFromVoxel(MeshVoxel* voxel, ObjectInfoList** out, int channelId);
// Stores *list in the voxel's channel `channelId` (remade with the blob's
// size when its size differs or its data is not the voxel's own), then
// deletes the list and nulls *list. Without the channel the list is left as
// it is.
void writeObjectInfosToVoxel(MeshVoxel* voxel, ObjectInfoList** list, int channelId);
// The index of the source's preview voxel (the last voxel flagged
// VF_PREVIEW); -1 when there is none or for a null source.
int lastPreviewIndex(ZkUtils::MeshInterface* source);
// The source's preview voxel: the last voxel flagged VF_PREVIEW, got from the
// source (the caller gives it back), with its box. *voxel stays null when
// there is none (or for a null source).
void findPreviewVoxel(ZkUtils::MeshInterface* source, ZkUtils::StaticBox& box, MeshVoxel** voxel);
