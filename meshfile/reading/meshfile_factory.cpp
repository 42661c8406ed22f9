// getMeshFileKind, makeMeshFile and the maker registration of other readers.
#include "meshfile/reading/meshfile_factory.h"

#include <atomic>
#include <cctype>
#include <cstring>

#include "meshfile/reading/meshfile.h"

namespace {

// The one maker a reader above this library may register.
std::atomic<MeshFileMaker> cacheFileMaker{nullptr};

} // namespace

// The extension is measured with strnlen capped at 15, so only an extension of exactly three
// characters can match. For example, "a.ABC" is a cache file, "a.abcd" is a proxy file, and
// "dir.x/file" is also a proxy file because the last dot falls in the directory part.
int getMeshFileKind(const char* fileName)
{
    if (!fileName || !*fileName) return MESH_FILE_NONE;
    const char* dot = std::strrchr(fileName, '.');
    if (!dot) return MESH_FILE_PROXY;
    const char* ext = dot + 1;
    const size_t n = strnlen(ext, 15);
    if (n != 3) return MESH_FILE_PROXY;
    const char abc[] = "abc";
    for (size_t i = 0; i < 3; ++i)
        if (std::tolower(static_cast<unsigned char>(ext[i])) != abc[i]) return MESH_FILE_PROXY;
    return MESH_FILE_CACHE;
}

ZkUtils::MeshFile* makeMeshFile(const char* fileName)
{
    switch (getMeshFileKind(fileName)) {
    case MESH_FILE_PROXY:
        return new DefMeshFile;
    case MESH_FILE_CACHE: {
        // The maker is read once. While no maker is registered, a cache name gets null even though
        // it has a kind.
        const MeshFileMaker make = cacheFileMaker.load();
        return make ? make() : nullptr;
    }
    default:
        return nullptr;
    }
}

void registerMeshFileMaker(int kind, MeshFileMaker maker)
{
    // Any other kind is ignored, so only cache files can be given a maker.
    if (kind == MESH_FILE_CACHE) cacheFileMaker.store(maker);
}

void deleteMeshFile(ZkUtils::MeshFile* file) { delete file; }
