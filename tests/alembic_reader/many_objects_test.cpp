// Archives of many small objects: an archive that stores more objects than
// the bound on what instances may show opens whole, and what the open keeps
// per object stays small (counted in bytes held, in the room of each
// reader's tables, and in the archive layer's resident bytes).
#include <gtest/gtest.h>

#include <malloc.h>

#include <string>
#include <vector>

#include "alembic_reader/voxels/alembic_meshfile.h"
#include "tests/address_space.h"
#include "tests/alembic_reader/many_quads_archive.h"
#include "tests/alembic_reader/test_data.h"
#include "tests/foundation/temp_dir.h"
#include "tests/sanitized.h"

using namespace ZkUtils;
using namespace abctest;

namespace {

using ManyObjects = TempDirTest;

// Bytes the allocator holds for the program.
size_t bytesHeld()
{
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

} // namespace

// 21,846 transforms over two one-quad meshes each: 65,539 objects stored,
// past the bound, and none shown twice. The open meets every one of them
// and makes a reader of every mesh; each object costs a few hundred bytes
// of the archive's structure and of its reader, not a table's fixed step,
// and a transform is opened once for the meshes below it.
TEST_F(ManyObjects, AnArchiveOfMoreObjectsThanTheBoundOpensAtABoundedCostPerObject)
{
    constexpr int kTransforms = 21846;
    constexpr uint64_t kStored = 1 + 3 * uint64_t(kTransforms);
    static_assert(kStored > AlembicMeshFile::kMaxObjectsShown, "the archive must store more than the bound");
    const std::string file = path("many.abc");
    {
        const std::vector<uint8_t> bytes = buildArchive(manyQuadsArchive(kTransforms, 2));
        put(file, std::string(bytes.begin(), bytes.end()));
    }
    malloc_trim(0);
    const size_t before = bytesHeld();
    AlembicMeshFile f;
    ErrorChain err;
    ASSERT_TRUE(f.openObjectPath(file.c_str(), "", &err)) << errorText(err);
    const size_t held = bytesHeld() - before;
    ASSERT_EQ(f.getNumVoxels(), 2 * kTransforms + 1);   // every mesh and the preview
    EXPECT_FALSE(f.openMessages().isError()) << errorText(f.openMessages());
    EXPECT_EQ(std::string(f.getReader(2 * kTransforms - 1)->getFullName().cStr()), "/x21845/q1");

    // Each reader has room for the one transform above it, and none for names.
    int withoutTransform = 0, oversized = 0;
    for (int i = 0; i < 2 * kTransforms; ++i) {
        const AlembicVoxel* r = f.getReader(i);
        if (r->parentXforms.count != 1) ++withoutTransform;
        if (r->parentXforms.capacity != 1 ||
            r->uvSetNames.capacity + r->colorSetNames.capacity + r->scalarSetNames.capacity != 0)
            ++oversized;
    }
    EXPECT_EQ(withoutTransform, 0);
    EXPECT_EQ(oversized, 0);
    // The two meshes below one transform share it: it is opened once.
    int unshared = 0;
    for (int i = 0; i + 1 < 2 * kTransforms; i += 2) {
        const AlembicVoxel* first = f.getReader(i);
        const AlembicVoxel* second = f.getReader(i + 1);
        if (first->parentXforms.count != 1 || second->parentXforms.count != 1 ||
            first->parentXforms[0] != second->parentXforms[0] ||
            (i > 0 && f.getReader(i - 1)->parentXforms.count == 1 &&
             f.getReader(i - 1)->parentXforms[0] == first->parentXforms[0]))
            ++unshared;
    }
    EXPECT_EQ(unshared, 0);
#ifndef ZK_SANITIZED
    // What the open holds, the archive's structure included (a sanitizer's
    // allocator keeps its own books).
    EXPECT_LT(held / kStored, 4096u) << held << " bytes held for " << kStored << " objects";
#else
    (void)held;
#endif
}

// The archive layer alone: the nodes of 65,539 stored objects and their
// properties cost a few hundred bytes of memory touched per object, held in
// a few large blocks (not a block of the allocator per node, nor room made
// and never used). Counted in resident bytes: the allocator's own count
// includes the address room of large blocks that is never touched.
TEST(ManyObjectsArchive, TheArchiveLayerTouchesAFewHundredBytesPerObject)
{
    constexpr int kTransforms = 21846;
    constexpr uint64_t kStored = 1 + 3 * uint64_t(kTransforms);
    ByteSource bytes = bytesOf(buildArchive(manyQuadsArchive(kTransforms, 2)));
    malloc_trim(0);
    const long long before = address_space::resident();
    AlembicArchive archive;
    ErrorChain err;
    ASSERT_EQ(AlembicArchive::openBytes(std::move(bytes), archive, &err), ArchiveOpenStatus::Opened) << errorText(err);
    const long long touched = address_space::resident() - before;
    ASSERT_GT(before, 0);
    EXPECT_EQ(archive.numObjects(), kStored);
    ArchiveObject mesh;
    ASSERT_FALSE(archive.findObject("/x21845/q1", mesh));
    EXPECT_EQ(mesh.properties().numProperties(), 1u);
#ifndef ZK_SANITIZED
    EXPECT_LT(uint64_t(touched) / kStored, 1024u) << touched << " bytes touched for " << kStored << " objects";
#else
    (void)touched;
#endif
}
