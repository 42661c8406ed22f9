// Test helper: archives of many small objects, the shape real scenes have,
// and of the same quads as few objects.
#pragma once

#include "tests/alembic_reader/ogawa_builder.h"

namespace abctest {

// An archive whose top holds `transforms` transforms ("x0", "x1", ...), each
// moving its objects apart by its index along x and holding `meshes` poly
// meshes ("q0", "q1", ...) of `quads` quads in a row. With frames above 1
// every mesh has that many samples of its points, one per frame at 24 frames
// per second, each a step further along z. The archive stores 1 + transforms
// x (1 + meshes) objects, the top included, and shows no instances.
ArchiveSpec manyQuadsArchive(int transforms, int meshes, int frames = 1, int quads = 1);

} // namespace abctest
