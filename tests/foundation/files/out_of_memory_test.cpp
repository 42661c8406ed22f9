// Folder listings and file copies when memory runs out: each allocation of a
// run fails in turn.
#include "foundation/files/directory_list.h"
#include "foundation/files/file_ops.h"

#include "tests/foundation/failing_sweep.h"
#include "tests/foundation/open_descriptors.h"
#include "tests/foundation/temp_dir.h"
#include "tests/watched_closes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace {

class FilesOutOfMemory : public TempDirTest {
protected:
    // The names in the folder, sorted.
    std::vector<std::string> folderNames() const
    {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir_))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

std::vector<std::string> sortedTexts(const StringTable& table)
{
    std::vector<std::string> texts;
    for (int i = 0; i < table.getCount(); ++i)
        texts.push_back(table.get(i));
    std::sort(texts.begin(), texts.end());
    return texts;
}

// A name that cannot be copied for want of memory throws: a listing is
// whole, or throws std::bad_alloc and leaves the table empty; it is never
// shorter than the folder. The folder is let go of on every road.
TEST_F(FilesOutOfMemory, AListingIsWholeOrThrows)
{
    std::vector<std::string> all;
    for (const char* leaf : {"a.txt", "b.txt", "c.txt", "d.txt"}) {
        put(path(leaf), "");
        all.push_back(path(leaf));
    }
    const std::string pattern = path("*.txt");
    const open_descriptors::Set before = open_descriptors::now();
    watched_closes::reset();
    for (const failing_sweep::Kind* kind : {&failing_sweep::kOperatorNew, &failing_sweep::kNameCopy}) {
        SCOPED_TRACE(kind->name);
        StringTable table;
        int listed = -1;
        const long threw = failing_sweep::sweep(
            *kind, [&] { listed = listDirectory(table, pattern.c_str()); },
            [&](bool thrown) {
                EXPECT_EQ(open_descriptors::now(), before);
                if (thrown) {
                    EXPECT_TRUE(table.isEmpty());
                } else {
                    EXPECT_EQ(listed, 1);
                    EXPECT_EQ(sortedTexts(table), all);
                }
                table.freeMem();
                listed = -1;
            });
        // Every name's copy failed once.
        if (kind == &failing_sweep::kNameCopy) {
            EXPECT_EQ(threw, long(all.size()));
        }
        EXPECT_GT(threw, 0);
    }
    EXPECT_EQ(watched_closes::wrong(), "");
}

// A copy that memory runs out for keeps no file open, closes none twice and
// leaves no temporary file beside the target.
TEST_F(FilesOutOfMemory, ACopyLeavesNoFileOpenNorATemporaryOne)
{
    const std::string source = path("a.txt");
    put(source, "alpha");
    // A long target name: its temporary file's name is not kept without an
    // allocation.
    const std::string target = path("the-copy-of-a-with-a-long-name.txt");
    const open_descriptors::Set before = open_descriptors::now();
    watched_closes::reset();
    int copied = -1;
    const long threw = failing_sweep::sweep(
        failing_sweep::kOperatorNew, [&] { copied = copyFile(source.c_str(), target.c_str()); },
        [&](bool thrown) {
            EXPECT_EQ(open_descriptors::now(), before);
            if (thrown) {
                EXPECT_EQ(folderNames(), std::vector<std::string>{"a.txt"});
            }
        });
    EXPECT_GT(threw, 0);
    EXPECT_EQ(copied, 1);
    EXPECT_EQ(contents(target), "alpha");
    EXPECT_EQ(watched_closes::wrong(), "");
}

}  // namespace
