// Reader registration and opening with reasons for the tools.
#include "tools/open_input.h"

#include "alembic_reader/voxels/alembic_meshfile.h"
#include "foundation/core/error.h"
#include "foundation/files/file_ops.h"
#include "foundation/files/files.h"
#include "meshfile/reading/meshfile.h"
#include "meshfile/reading/meshfile_factory.h"

namespace zktools {
namespace {

// The records of a chain, oldest first, one line each.
std::vector<std::string> chainLines(const ErrorChain& chain)
{
    // Walking from the newest record along next and inserting each one at the front puts the
    // oldest first.
    std::vector<std::string> lines;
    for (const ErrorRecord* r = chain.newest(); r; r = r->next) lines.insert(lines.begin(), r->text);
    return lines;
}

} // namespace

void registerReaders() { ZkUtils::registerAlembicMeshFile(); }

ZkUtils::MeshFile* makeReader(const char* path, std::string& why)
{
    // Only a 1 from isDirectory stops here; any other result goes on to the factory, which reports
    // what it cannot read.
    if (isDirectory(path) == 1) {
        why = std::string(path) + " is a folder";
        return nullptr;
    }
    ZkUtils::MeshFile* file = makeMeshFile(path);
    // The factory gives no reason, so one is chosen from the kind the name has: a cache kind means
    // no reader for it here.
    if (!file)
        why = std::string(path) + (getMeshFileKind(path) == MESH_FILE_CACHE ? ": cache files cannot be read by this build"
                                                                              : ": not a file name");
    return file;
}

bool openInput(ZkUtils::MeshFile* file, const char* path, std::string& why, std::vector<std::string>& notes)
{
    notes.clear();
    // Checked first, so a missing file gets this message and not a reason from a reader.
    if (!fileExists(path)) {
        why = std::string(path) + ": no such file";
        return false;
    }
    ErrorChain err;
    bool opened;
    // The reader's dynamic type picks how it is opened: the proxy and cache readers fill err, and
    // only the cache reader gives notes; any other reader reports only a nonzero result on
    // success.
    if (DefMeshFile* proxy = dynamic_cast<DefMeshFile*>(file)) {
        opened = proxy->open(path, &err);
    } else if (auto* cache = dynamic_cast<ZkUtils::AlembicMeshFile*>(file)) {
        opened = cache->openObjectPath(path, "", &err);
        notes = chainLines(cache->openMessages());
    } else {
        opened = file->open(path) != 0;
    }
    if (!opened)
        why = std::string(path) + ": " + (err ? std::string(errorChainToString(err).cStr()) : std::string("cannot be opened"));
    return opened;
}

int64_t openedFileBytes(ZkUtils::MeshFile* file)
{
    // An open file holds at least its header: a size of 0 is nothing open.
    int64_t bytes = 0;
    if (auto* proxy = dynamic_cast<DefMeshFile*>(file))
        bytes = proxy->getFileBytes();
    else if (auto* cache = dynamic_cast<ZkUtils::AlembicMeshFile*>(file))
        bytes = int64_t(cache->getArchiveBytes());
    // A size of 0 or less, or a reader of another type that leaves bytes at 0, becomes -1.
    return bytes > 0 ? bytes : -1;
}

std::string noFramesProblem(const char* path)
{
    return std::string(path) + ": holds no frames (its frame table is empty): nothing to load or convert";
}

std::vector<std::string> readerNotes(ZkUtils::MeshFile* file)
{
    std::vector<std::string> lines;
    auto* cache = dynamic_cast<ZkUtils::AlembicMeshFile*>(file);
    // A non-cache file leaves cache null and the loop does not run; voxels without a reader are
    // skipped, and each voxel gives its left-out note before its subdivision note, each only when
    // it was set.
    for (int i = 0; cache && i < cache->getNumVoxels(); ++i) {
        const ZkUtils::AlembicVoxel* reader = cache->getReader(i);
        if (!reader) continue;
        for (const ErrorChain* note : {&reader->leftOutNote, &reader->subdivisionNote})
            if (*note)
                lines.push_back(std::string(reader->getFullName().cStr()) + ": " + errorChainToString(*note).cStr());
    }
    return lines;
}

} // namespace zktools
