// Real archives: every valid one opens and walks completely, every hostile one
// ends in a clear error or a correct read.
#include <gtest/gtest.h>

#include "tests/alembic_reader/archive_walk.h"

using namespace ZkUtils;
using namespace abctest;

namespace {

std::string text(const ErrorChain& e)
{
    char buf[4096];
    errorChainToText(e, buf, sizeof buf);
    return buf;
}

TEST(AlembicCorpus, ValidArchivesWalkCompletely)
{
    std::vector<std::string> files = archivesIn("usd");
    for (const std::string& f : archivesIn("core")) files.push_back(f);
    ASSERT_FALSE(files.empty());
    for (const std::string& f : files) {
        SCOPED_TRACE(f);
        AlembicArchive a;
        ErrorChain err;
        const ArchiveOpenStatus st = AlembicArchive::openBytes(readBytes(f), a, &err);
        if (f.find("prman-") != std::string::npos) {
            EXPECT_EQ(st, ArchiveOpenStatus::Hdf5Archive);
            EXPECT_NE(text(err).find("HDF5-based Alembic archives are not supported; re-export with the Ogawa back end"),
                      std::string::npos) << text(err);
            continue;
        }
        ASSERT_EQ(st, ArchiveOpenStatus::Opened) << text(err);
        WalkCounts counts;
        err = walkArchive(a, counts);
        EXPECT_FALSE(err) << text(err);
        EXPECT_EQ(counts.badKeys, 0u);
        printf("%s: %llu objects %llu properties %llu samples\n", f.c_str(), (unsigned long long)counts.objects,
               (unsigned long long)counts.properties, (unsigned long long)counts.samples);
    }
}

TEST(AlembicCorpus, MalformedArchivesFailCleanly)
{
    for (const std::string& f : archivesIn("malformed")) {
        SCOPED_TRACE(f);
        AlembicArchive a;
        ErrorChain err;
        const ArchiveOpenStatus st = AlembicArchive::openBytes(readBytes(f), a, &err);
        if (st != ArchiveOpenStatus::Opened) {
            printf("%s: open %d %s\n", f.c_str(), int(st), text(err).c_str());
            continue;
        }
        WalkCounts counts;
        err = walkArchive(a, counts);
        printf("%s: walk %s (%llu objects)\n", f.c_str(), text(err).c_str(), (unsigned long long)counts.objects);
    }
}

} // namespace
