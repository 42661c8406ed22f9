// How zkinfo and zkrender name a voxel they cannot read: "frame 1 voxel 3
// (object \"cube\")", the object from the frame's preview (its voxel ranges
// or kind order; a name stored as Latin-1 shown as the text it stands for),
// left out when the preview names none. The frame is the source's current
// one.
#pragma once

#include <string>

#include "foundation/core/vecmath.h"
#include "foundation/text/printable_text.h"
#include "meshfile/cutting/voxelizer.h"
#include "meshfile/format/objectinfo.h"
#include "meshfile/voxels/meshinterface.h"

namespace zktools {

inline std::string voxelInFrame(ZkUtils::MeshInterface& source, int frame, int index)
{
    ZkUtils::StaticBox box;
    MeshVoxel* preview = nullptr;
    findPreviewVoxel(&source, box, &preview);
    const CharString name = objectNameOfVoxel(preview, source.getVoxelFlags(index), index);
    if (preview) source.releaseVoxel(preview, nullptr);
    std::string text = "frame " + std::to_string(frame) + " voxel " + std::to_string(index);
    if (!name.isEmpty()) text += " (object \"" + utf8OrLatin1(name.cStr()) + "\")";
    return text;
}

} // namespace zktools
