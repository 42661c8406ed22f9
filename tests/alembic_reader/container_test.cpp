// The Ogawa container: header checks and bounds-checked groups and data.
#include <gtest/gtest.h>

#include "tests/alembic_reader/archive_walk.h"
#include "tests/alembic_reader/test_data.h"
#include "tests/alembic_reader/ogawa_builder.h"

using namespace ZkUtils;
using namespace abctest;

namespace {

// The vector is taken by value and moved, so callers that pass a named vector hand over a copy.
ErrorChain openContainer(std::vector<uint8_t> bytes, OgawaContainer& c)
{
    return OgawaContainer::open(bytesOf(std::move(bytes)), c);
}

TEST(OgawaContainer, HeaderChecks)
{
    OgawaWriter w;
    const uint64_t d = w.data({1, 2, 3});
    const uint64_t root = w.group({d});
    // This well-formed file is the base that the damaged cases below are derived from.
    const std::vector<uint8_t> good = w.finish(root);
    OgawaContainer c;
    ASSERT_FALSE(openContainer(good, c));
    EXPECT_EQ(c.rootOffset(), root);

    // The HDF5 file signature followed by zeros, which must be reported as HDF5 rather than as a
    // file that is not Alembic.
    std::vector<uint8_t> hdf5 = {0x89, 'H', 'D', 'F', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const struct {
        std::vector<uint8_t> bytes;
        int code;
    } cases[] = {
        {{}, ARCHIVE_ERR_NOT_ALEMBIC},
        {std::vector<uint8_t>(good.begin(), good.begin() + 15), ARCHIVE_ERR_NOT_ALEMBIC},
        {std::vector<uint8_t>(40, 'x'), ARCHIVE_ERR_NOT_ALEMBIC},
        {hdf5, ARCHIVE_ERR_HDF5},
        {w.finish(root, 0x00), ARCHIVE_ERR_DAMAGED},  // still being written
        {w.finish(root, 0xFF, 2), ARCHIVE_ERR_DAMAGED},
        {w.finish(root, 0xFF, 0x0100), ARCHIVE_ERR_DAMAGED},  // version bytes swapped
        {w.finish(8), ARCHIVE_ERR_DAMAGED},                     // root inside the header
        {w.finish(good.size()), ARCHIVE_ERR_DAMAGED},           // root past the end
    };
    // The same container object is reopened for each case; only the top code of the error chain is
    // compared, and the byte count identifies the failing case.
    for (const auto& k : cases) {
        const ErrorChain err = openContainer(k.bytes, c);
        EXPECT_EQ(errorCode(err, 0), k.code) << k.bytes.size();
    }
}

TEST(OgawaContainer, GroupsAndDataAreReadInPlaceWithinTheFile)
{
    OgawaWriter w;
    const uint64_t d = w.data({7, 8, 9});
    // Three children: real data, the empty-data sentinel and the empty-group sentinel; the
    // empty-data sentinel still counts as data.
    const uint64_t g = w.group({d, OGAWA_EMPTY_DATA, OGAWA_EMPTY_GROUP});
    const uint64_t root = w.group({g});
    std::vector<uint8_t> bytes = w.finish(root);
    OgawaContainer c;
    ASSERT_FALSE(openContainer(bytes, c));

    OgawaGroup group;
    // The second argument is the referring group's offset, which lets a group that points at its
    // own parent be rejected.
    ASSERT_FALSE(c.group(g, root, group));
    ASSERT_EQ(group.count, 3u);
    EXPECT_TRUE(group.childIsData(0));
    EXPECT_TRUE(group.childIsData(1));
    EXPECT_FALSE(group.childIsData(2));
    OgawaData data;
    ASSERT_FALSE(c.data(group.child(0), data));
    ASSERT_EQ(data.size, 3u);
    EXPECT_EQ(data.bytes[2], 9);
    // The empty-data sentinel yields size 0 without reading any bytes of the file.
    ASSERT_FALSE(c.data(group.child(1), data));
    EXPECT_EQ(data.size, 0u);
    ASSERT_FALSE(c.group(group.child(2), g, group));
    EXPECT_EQ(group.count, 0u);

    // Past-the-end references are built from the file size.
    const uint64_t end = bytes.size();
    const struct {
        bool asGroup;
        uint64_t ref;
        // In each entry, ref is tried as a group when asGroup is set and as data otherwise; parent
        // matters only for groups.
        uint64_t parent;
    } bad[] = {
        {true, d, 0},                       // data where a group is expected
        {false, g, 0},                      // group where data is expected
        {true, 8, 0},                       // inside the header
        {false, OGAWA_EMPTY_DATA | 8, 0},
        {true, g, g},                       // refers to its own group
        {true, end - 4, 0},                 // count field past the end
        {false, OGAWA_EMPTY_DATA | (end - 7), 0},
        {true, end, 0},
        {true, UINT64_C(0x7FFFFFFFFFFFFFFF), 0},
        {false, UINT64_MAX, 0},
    };
    // Each entry must be rejected as damage: refs of the wrong kind, refs inside the header, a
    // group referring to itself, and offsets where the 8-byte count or size field would run past
    // the end (end - 4 leaves only 4 bytes), up to the largest values.
    for (const auto& b : bad) {
        const ErrorChain err = b.asGroup ? c.group(b.ref, b.parent, group) : c.data(b.ref, data);
        EXPECT_EQ(errorCode(err, 0), ARCHIVE_ERR_DAMAGED) << b.ref;
    }

    // Counts and sizes that claim more than the file holds; a group of none.
    const struct {
        // Offset of the 8-byte count of g or size of d; the flag bit is cleared from d to get its
        // file position.
        uint64_t at;
        uint64_t value;
        bool asGroup;
    } claims[] = {
        {g, (end - g - 8) / 8 + 1, true}, {g, UINT64_MAX, true}, {g, UINT64_MAX / 8 + 1, true}, {g, 0, true},
        {d & ~OGAWA_EMPTY_DATA, end, false}, {d & ~OGAWA_EMPTY_DATA, UINT64_MAX - 4, false},
    };
    // Each value is one child more than the bytes after the count hold ((end - g - 8) / 8 + 1),
    // huge, or (UINT64_MAX / 8 + 1) such that count times 8 wraps to 0; or a zero count outside
    // the empty-group sentinel; or a data size of the whole file or near UINT64_MAX.
    for (const auto& k : claims) {
        std::vector<uint8_t> edited = bytes;
        // Writes the value little-endian, lowest byte first; for example, value 0x0100 puts 0 at
        // k.at and 1 at k.at + 1.
        for (int i = 0; i < 8; ++i) edited[size_t(k.at) + size_t(i)] = uint8_t(k.value >> (8 * i));
        // Opening still succeeds because it checks only the header and root; the edited field is
        // found only when g or d is read.
        ASSERT_FALSE(openContainer(edited, c));
        const ErrorChain err = k.asGroup ? c.group(g, root, group) : c.data(d, data);
        EXPECT_EQ(errorCode(err, 0), ARCHIVE_ERR_DAMAGED) << k.value;
    }
}

} // namespace
