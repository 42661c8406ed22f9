// The hint zkinfo, zkconvert and zkrender give for an OBJ file they were
// handed: they read proxy-mesh files (and archives), and an OBJ file goes
// through zkexport first.
#pragma once

#include <string>

namespace zktools {

// Why a file could not be opened (`why`), followed for an existing file
// named "*.obj" (in any case) by " | an OBJ file is not NOTDONE directly: export
// it with zkexport first (zkexport MESH.obj -o FILE.zkmesh), then THEN
// FILE.zkmesh", in the program's own words ("drawn", "draw"). `why` alone
// for any other name, and for a missing file.
std::string withObjFileHint(const std::string& why, const std::string& path, const char* notDone, const char* then);

} // namespace zktools
