// Which reader a mesh file needs, and the factory that makes it.
//
// A name whose extension (the text after its last dot, cut to 15 characters)
// is "abc" in any case is a cache file (kind 1); any other name is a
// proxy-mesh file (kind 0); a null or empty name has no kind (-1).
//
// The cache reader lives above this library: it joins the factory by
// registering its maker (registerMeshFileMaker), so that this folder never
// depends on it. Until one is registered, makeMeshFile answers null for
// cache files.
#pragma once

namespace ZkUtils {
class MeshFile;
}

enum MeshFileKind { MESH_FILE_NONE = -1, MESH_FILE_PROXY = 0, MESH_FILE_CACHE = 1 };

int getMeshFileKind(const char* fileName);

// Makes an unopened reader for the file (the caller opens and deletes it);
// null for a name without kind or a kind without reader.
ZkUtils::MeshFile* makeMeshFile(const char* fileName);

// Makes an unopened reader of one kind of file.
typedef ZkUtils::MeshFile* (*MeshFileMaker)();
// Registers (or, with null, removes) the maker of cache files. Meant for the
// start of a program, before files are made on other threads.
void registerMeshFileMaker(int kind, MeshFileMaker maker);

// Deletes a reader made by makeMeshFile; nothing for null.
void deleteMeshFile(ZkUtils::MeshFile* file);
