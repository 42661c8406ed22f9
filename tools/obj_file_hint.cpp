// The hint for an OBJ file handed to a program that reads proxy-mesh files.
#include "tools/obj_file_hint.h"

#include <cctype>

#include "foundation/files/files.h"

namespace zktools {

std::string withObjFileHint(const std::string& why, const std::string& path, const char* notDone, const char* then)
{
    const std::string ending = ".obj";
    if (path.size() < ending.size() || !fileExists(path.c_str())) return why;
    for (size_t i = 0; i < ending.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(path[path.size() - ending.size() + i])) != ending[i]) return why;
    return why + " | an OBJ file is not " + notDone +
           " directly: export it with zkexport first (zkexport MESH.obj -o FILE.zkmesh), then " + then + " FILE.zkmesh";
}

} // namespace zktools
