// Opening a file named on a tool's command line through the mesh-file
// factory, with the reason of a failure.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ZkUtils {
class MeshFile;
}

namespace zktools {

// Registers the readers of every kind of file with the factory (the Alembic
// cache reader for ".abc" names); call once at the start of a program.
void registerReaders();

// A reader for `path` (deleted with deleteMeshFile), or null with why set:
// a folder, a name without kind, or a kind no reader is registered for.
ZkUtils::MeshFile* makeReader(const char* path, std::string& why);

// Opens `file` on `path`: false with why ("PATH: reason") when the file is
// missing or cannot be read. notes receives what the reader skipped while
// opening (objects of a cache it could not read), one line each, in the
// order they were met; empty when nothing was skipped.
bool openInput(ZkUtils::MeshFile* file, const char* path, std::string& why, std::vector<std::string>& notes);

// The size in bytes of the file `file` has open, as it read it (from its
// descriptor or its mapping, never from its name once more: another file may
// have taken the name since); -1 when it cannot be had (nothing open, or a
// reader that does not tell).
int64_t openedFileBytes(ZkUtils::MeshFile* file);

// The verdict on an opened file without any frame (a proxy-mesh file whose
// frame table is empty): there is nothing to load or convert, and a
// whole-file check and a conversion both refuse it with this text.
std::string noFramesProblem(const char* path);

// What building the voxels of a cache left out (parameters that do not run
// over the points) and what subdividing them left out or could not do, one
// line per object and note ("NAME: reason"), in voxel order; empty for other
// files.
std::vector<std::string> readerNotes(ZkUtils::MeshFile* file);

} // namespace zktools
