// Mappings and the files a sync opens when memory runs out: each allocation
// of a run fails in turn.
#include "foundation/streams/mapped_stream.h"
#include "foundation/streams/stream.h"

#include "tests/foundation/failing_sweep.h"
#include "tests/foundation/open_descriptors.h"
#include "tests/foundation/temp_dir.h"
#include "tests/watched_closes.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <stdlib.h>

namespace {

class StreamsOutOfMemory : public TempDirTest {};

// The mappings of the file `name` (its full path) the process holds.
int mappingsOf(const std::string& name)
{
    std::ifstream maps("/proc/self/maps");
    int n = 0;
    for (std::string line; std::getline(maps, line);)
        if (line.size() > name.size() && line.compare(line.size() - name.size(), name.size(), name) == 0 &&
            line[line.size() - name.size() - 1] == ' ')
            ++n;
    return n;
}

// A file mapped whole is mapped once, or not at all when memory runs out
// (thrown, or null with the reason); its file is closed once either way,
// and nothing of it stays open once the view is gone.
TEST_F(StreamsOutOfMemory, AMappingIsMadeWholeOrNotAtAll)
{
    put(path("mapped.bin"), "bytes to map, a few of them");
    char* real = ::realpath(path("mapped.bin").c_str(), nullptr);
    ASSERT_NE(real, nullptr);
    const std::string name = real;
    ::free(real);
    const open_descriptors::Set before = open_descriptors::now();
    watched_closes::reset();
    for (const failing_sweep::Kind* kind : {&failing_sweep::kOperatorNew, &failing_sweep::kNameCopy}) {
        SCOPED_TRACE(kind->name);
        std::shared_ptr<PMMFileStream> view;
        int error = -1;
        const long threw = failing_sweep::sweep(
            *kind, [&] { view = mapWholeFile(name.c_str(), &error); },
            [&](bool thrown) {
                EXPECT_EQ(mappingsOf(name), view ? 1 : 0);
                if (!thrown && !view) {
                    EXPECT_EQ(error, ENOMEM);
                }
                // A view keeps a descriptor of its file while it lives (to
                // look at the file once more as it is unmapped).
                view.reset();
                EXPECT_EQ(open_descriptors::now(), before);
            });
        if (kind == &failing_sweep::kOperatorNew) {
            EXPECT_GT(threw, 0);
        }
        EXPECT_EQ(error, 0);
    }
    EXPECT_EQ(watched_closes::wrong(), "");
}

// A sync that memory runs out for keeps none of the files open, and closes
// none twice.
TEST_F(StreamsOutOfMemory, ASyncKeepsNoFileOpen)
{
    std::vector<std::string> names;
    for (const char* leaf : {"a.bin", "b.bin", "c.bin"}) {
        names.push_back(path(leaf));
        put(names.back(), leaf);
    }
    const open_descriptors::Set before = open_descriptors::now();
    watched_closes::reset();
    int synced = -1;
    const long threw = failing_sweep::sweep(
        failing_sweep::kOperatorNew, [&] { synced = syncFiles(names); },
        [&](bool) { EXPECT_EQ(open_descriptors::now(), before); });
    EXPECT_GT(threw, 0);
    EXPECT_EQ(synced, 0);
    EXPECT_EQ(watched_closes::wrong(), "");
}

}  // namespace
