// The readers of the file's geometry objects and the parents' transforms.
#include "alembic_reader/voxels/alembic_meshfile.h"

namespace ZkUtils {

AlembicVoxel* AlembicMeshFile::createGeometryReader(const ArchiveObject&, ErrorChain*) { return nullptr; }

void AlembicMeshFile::collectParentXforms(AlembicVoxel*, const Table<ArchiveObject>&) {}

TransformKey AlembicVoxel::getWorldTransform(double) const
{
    TransformKey key;
    key.m = Matrix::identity();
    key.offs[0] = key.offs[1] = key.offs[2] = 0.0;
    return key;
}

} // namespace ZkUtils
