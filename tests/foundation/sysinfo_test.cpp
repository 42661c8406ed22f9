/*
 * Tests the processor and system queries. Text in the system's processor-list form is parsed into
 * a CpuMask, and bad input is refused with the mask left empty. readNumaNodes walks a folder
 * shaped like the system's NUMA folder, filling one mask per node and returning a count of nodes.
 * A fake folder under /tmp stands in for the real one, and the live figures are only checked
 * against each other and the process's own affinity.
 */
#include "foundation/sysinfo.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Lists the set processors in ascending order, separated by spaces: a mask holding 0, 1 and 4
// gives "0 1 4", and an empty mask gives "".
std::string listOf(const CpuMask& mask)
{
    std::string out;
    for (int c = 0; c < CpuMask::kMaxCpus; c++)
        if (mask.test(c))
            out += (out.empty() ? "" : " ") + std::to_string(c);
    return out;
}

TEST(CpuList, ParsesTheSystemsFormatAndRejectsAnythingElse)
{
    // One input: its text, whether parsing should succeed, and the processors expected afterwards.
    // Every failing case expects an empty list, so a failed parse must also leave the mask clear.
    struct Case {
        const char* text;
        bool ok;
        const char* cpus;
    } cases[] = {
        {"0-3", true, "0 1 2 3"}, {"0-1,4,6-7\n", true, "0 1 4 6 7"},
        {" 2 , 5 ", true, "2 5"}, {"", true, ""},
        {"\n", true, ""},         {"1023", true, "1023"},
        {"1024", false, ""},  // beyond the processors a mask holds
        {"3-1", false, ""},   // reversed range
        {"0-", false, ""},        {"0,,1", false, ""},
        {"a", false, ""},         {"1,", false, ""},
        {"-1", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        CpuMask mask;
        mask.set(9);  // cleared by every parse
        EXPECT_EQ(parseCpuList(c.text, mask), c.ok);
        EXPECT_EQ(listOf(mask), c.cpus);
    }
    CpuMask none;
    // A null text is refused rather than read as an empty list.
    EXPECT_FALSE(parseCpuList(nullptr, none));
}

// A folder laid out like the system's NUMA folder.
struct FakeNodes {
    // Folder made by mkdtemp, which fills the XXXXXX of the template in place.
    std::string root;
    FakeNodes()
    {
        char tmpl[] = "/tmp/zk_numa_XXXXXX";
        root = mkdtemp(tmpl);
    }
    // Removes the whole fake folder through the shell, files and subfolders included.
    ~FakeNodes() { std::system(("rm -rf '" + root + "'").c_str()); }
    // Makes a subfolder of the root; with a null cpulist it gets no cpulist file at all.
    void node(const std::string& name, const char* cpulist)
    {
        std::string dir = root + "/" + name;
        mkdir(dir.c_str(), 0755);
        if (!cpulist)
            return;
        FILE* f = fopen((dir + "/cpulist").c_str(), "w");
        fputs(cpulist, f);
        fclose(f);
    }
};

TEST(NumaNodes, ReadsEachNodesProcessors)
{
    FakeNodes fake;
    fake.node("node0", "0-3\n");
    fake.node("node1", "4-5,7\n");
    fake.node("node3", "\n");     // a node without processors
    fake.node("power", nullptr);  // other entries are ignored
    fake.node("nodex", nullptr);
    std::vector<CpuMask> masks(8);
    // The count is the highest node number plus one, not the number of nodes found: node0, node1
    // and node3 give 4, and node2, which has no folder, is left as an empty mask.
    ASSERT_EQ(readNumaNodes(fake.root.c_str(), masks.data(), 8), 4);
    EXPECT_EQ(listOf(masks[0]), "0 1 2 3");
    EXPECT_EQ(listOf(masks[1]), "4 5 7");
    EXPECT_EQ(listOf(masks[2]), "");
    EXPECT_EQ(listOf(masks[3]), "");
    // Nodes beyond the caller's table are counted, not stored.
    std::vector<CpuMask> one(1);
    // With room for one mask only node0 is stored, but the return is still 4.
    EXPECT_EQ(readNumaNodes(fake.root.c_str(), one.data(), 1), 4);
    EXPECT_EQ(listOf(one[0]), "0 1 2 3");
}

TEST(NumaNodes, FailsOnAMissingFolderOrABadList)
{
    std::vector<CpuMask> masks(4);
    // Every kind of failure gives -1: a missing or null folder, a folder with no node entries, any
    // node whose list does not parse, and a node with no cpulist.
    EXPECT_EQ(readNumaNodes("/nonexistent/zk/node", masks.data(), 4), -1);
    EXPECT_EQ(readNumaNodes(nullptr, masks.data(), 4), -1);
    {
        FakeNodes empty;
        EXPECT_EQ(readNumaNodes(empty.root.c_str(), masks.data(), 4), -1);
    }
    {
        FakeNodes bad;
        bad.node("node0", "0-3");
        bad.node("node1", "garbage");
        EXPECT_EQ(readNumaNodes(bad.root.c_str(), masks.data(), 4), -1);
    }
    {
        FakeNodes unreadable;
        unreadable.node("node0", nullptr);  // no cpulist
        EXPECT_EQ(readNumaNodes(unreadable.root.c_str(), masks.data(), 4), -1);
    }
}

TEST(SystemFigures, AgreeWithTheScheduler)
{
    CpuMask affinity;
    ASSERT_TRUE(processAffinity(affinity));
    // The processor count is the number of processors this process may run on.
    EXPECT_EQ(processorCount(), affinity.count());
    EXPECT_GE(processorCount(), 1);
    int numa = numaProcessorSum();
    // Either -1 or at least one processor.
    EXPECT_TRUE(numa == -1 || numa >= 1);
    setenv("ZK_SYSINFO_TEST_VAR", "abc", 1);
    EXPECT_STREQ(envVar("ZK_SYSINFO_TEST_VAR"), "abc");
    unsetenv("ZK_SYSINFO_TEST_VAR");
    EXPECT_EQ(envVar("ZK_SYSINFO_TEST_VAR"), nullptr);
    // envVar gives null both for a variable that is unset and for a null name.
    EXPECT_EQ(envVar(nullptr), nullptr);
}

}  // namespace
