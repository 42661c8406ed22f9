/*
 * Checks the processor figures: parsing of the system's processor lists, reading NUMA node
 * folders, CPU quotas from cgroup files of both hierarchies, and the live affinity and environment
 * calls. FakeNodes and FakeCgroups build throwaway folder trees shaped like the system's. The
 * readers are pointed at these trees by path, so each case is checked against known files rather
 * than the machine's own. Each fake removes its tree when it goes out of scope.
 */
#include "foundation/os/sysinfo.h"
#include "tests/foundation/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Lists the set processors in ascending order, separated by spaces, or gives "" when none is set;
// this is the form of each expected text.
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
    // Spaces around items, a trailing newline and an empty text are accepted; an empty item, a
    // trailing comma, a dangling dash or a leading minus is not.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        CpuMask mask;
        mask.set(9);  // cleared by every parse
        EXPECT_EQ(parseCpuList(c.text, mask), c.ok);
        // A failed parse leaves the mask empty, not half filled.
        EXPECT_EQ(listOf(mask), c.cpus);
    }
    CpuMask none;
    // A null text is refused.
    EXPECT_FALSE(parseCpuList(nullptr, none));
}

// A folder laid out like the system's NUMA folder.
struct FakeNodes {
    std::string root;
    FakeNodes()
    {
        root = makeTestFolder("zk_numa");
    }
    // The tree is removed with rm -rf on destruction, so a failing test leaves nothing behind.
    ~FakeNodes() { std::system(("rm -rf '" + root + "'").c_str()); }
    // Makes a node folder and, when a cpulist text is given, a cpulist file in it holding that
    // text.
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
    // The count is one past the highest node number: node3 makes it 4, though node2 is absent;
    // names other than node plus digits are skipped.
    ASSERT_EQ(readNumaNodes(fake.root.c_str(), masks.data(), 8), 4);
    EXPECT_EQ(listOf(masks[0]), "0 1 2 3");
    EXPECT_EQ(listOf(masks[1]), "4 5 7");
    EXPECT_EQ(listOf(masks[2]), "");
    // node2, which has no folder, and node3, which has an empty list, both stay empty.
    EXPECT_EQ(listOf(masks[3]), "");
    // Nodes beyond the caller's table are counted, not stored.
    std::vector<CpuMask> one(1);
    EXPECT_EQ(readNumaNodes(fake.root.c_str(), one.data(), 1), 4);
    // Only node0 fits and is stored.
    EXPECT_EQ(listOf(one[0]), "0 1 2 3");
}

TEST(NumaNodes, FailsOnAMissingFolderOrABadList)
{
    std::vector<CpuMask> masks(4);
    EXPECT_EQ(readNumaNodes("/nonexistent/zk/node", masks.data(), 4), -1);
    EXPECT_EQ(readNumaNodes(nullptr, masks.data(), 4), -1);
    {
        FakeNodes empty;
        // A folder with no nodes is a failure, not a count of 0.
        EXPECT_EQ(readNumaNodes(empty.root.c_str(), masks.data(), 4), -1);
    }
    {
        FakeNodes bad;
        bad.node("node0", "0-3");
        bad.node("node1", "garbage");
        // One bad list fails the whole read, even though node0 parsed.
        EXPECT_EQ(readNumaNodes(bad.root.c_str(), masks.data(), 4), -1);
    }
    {
        FakeNodes unreadable;
        unreadable.node("node0", nullptr);  // no cpulist
        // A node with no cpulist fails the read; an empty list, as for node3 above, does not.
        EXPECT_EQ(readNumaNodes(unreadable.root.c_str(), masks.data(), 4), -1);
    }
}

TEST(CpuQuota, ProcessorsPaidForRoundUp)
{
    struct Case {
        const char* cpuMax;
        int expected;
    } cases[] = {
        {"max 100000\n", 0},       {"200000 100000\n", 2}, {"150000 100000", 2},
        {"50000 100000", 1},       {"100000 100000", 1},    {"-1 100000", 0},
        {"100000 0", 0},           {"100000", 0},           {"garbage", 0},
        {"", 0},                   {"300000 100000 x", 0},
    };
    // cpu.max holds "quota period", and the result is quota over period rounded up: 150000/100000
    // is 1.5 and gives 2, and 50000 gives 1. "max", a negative quota, a zero or missing period,
    // junk and extra fields all give 0, meaning no limit.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cpuMax);
        EXPECT_EQ(parseCpuMax(c.cpuMax), c.expected);
    }
    EXPECT_EQ(parseCpuMax(nullptr), 0);
    EXPECT_EQ(quotaProcessors(-1, 100000), 0);
    // 250000 over 100000 is 2.5, rounded up to 3.
    EXPECT_EQ(quotaProcessors(250000, 100000), 3);
    // 2^62 processors is clamped to the largest int.
    EXPECT_EQ(quotaProcessors(1LL << 62, 1), 2147483647);
}

// A folder tree standing for /proc/self/cgroup and /sys/fs/cgroup.
struct FakeCgroups {
    std::string root;
    FakeCgroups()
    {
        root = makeTestFolder("zk_cgroup");
    }
    ~FakeCgroups() { std::system(("rm -rf '" + root + "'").c_str()); }
    std::string procFile() const { return root + "/self_cgroup"; }
    std::string fsRoot() const { return root + "/fs"; }
    // Writes `text` to the file at `rel` below root, making its folders.
    void file(const std::string& rel, const char* text)
    {
        // Each '/' in rel ends a parent folder to make, so "fs/jobs/cpu.max" makes fs and then
        // fs/jobs; mkdir failing on a folder that already exists does no harm.
        for (size_t at = rel.find('/'); at != std::string::npos; at = rel.find('/', at + 1))
            mkdir((root + "/" + rel.substr(0, at)).c_str(), 0755);
        FILE* f = fopen((root + "/" + rel).c_str(), "w");
        fputs(text, f);
        fclose(f);
    }
    // Reads the quota from this tree's proc file and cgroup root instead of the system's.
    int quota() const { return readCpuQuota(procFile().c_str(), fsRoot().c_str()); }
};

TEST(CpuQuota, ReadsTheSmallestQuotaOfTheGroupAndItsAncestors)
{
    {
        SCOPED_TRACE("unified hierarchy, quota on an ancestor");
        FakeCgroups t;
        t.file("self_cgroup", "0::/jobs/build/step\n");
        t.file("fs/cpu.max", "max 100000\n");
        t.file("fs/jobs/cpu.max", "300000 100000\n");
        t.file("fs/jobs/build/cpu.max", "max 100000\n");
        t.file("fs/jobs/build/step/cpu.max", "max 100000\n");
        // Only jobs has a limit, 300000 over 100000, giving 3; the other levels are "max".
        EXPECT_EQ(t.quota(), 3);
        t.file("fs/jobs/build/step/cpu.max", "120000 100000\n");
        // With step at 1.2, rounded up to 2, the smallest along the path wins over 3.
        EXPECT_EQ(t.quota(), 2);
    }
    {
        SCOPED_TRACE("older hierarchy with a joint cpu,cpuacct controller");
        FakeCgroups t;
        t.file("self_cgroup", "4:memory:/x\n3:cpu,cpuacct:/ci/job\n0::/\n");
        t.file("fs/cpu,cpuacct/cpu.cfs_quota_us", "-1\n");
        t.file("fs/cpu,cpuacct/cpu.cfs_period_us", "100000\n");
        t.file("fs/cpu,cpuacct/ci/job/cpu.cfs_quota_us", "400000\n");
        t.file("fs/cpu,cpuacct/ci/job/cpu.cfs_period_us", "100000\n");
        t.file("fs/memory/x/cpu.cfs_quota_us", "100000\n");  // not the cpu controller
        t.file("fs/memory/x/cpu.cfs_period_us", "100000\n");
        // The root's -1 means no limit and ci/job gives 4; the memory controller's line and files
        // are ignored, since only the cpu controller's path counts.
        EXPECT_EQ(t.quota(), 4);
    }
    {
        SCOPED_TRACE("a group path from outside the container: missing levels are passed over");
        FakeCgroups t;
        t.file("self_cgroup", "1:cpu:/docker/abc123\n");
        t.file("fs/cpu/cpu.cfs_quota_us", "200000\n");
        t.file("fs/cpu/cpu.cfs_period_us", "100000\n");
        // /docker/abc123 has no folder under fs/cpu, so the controller's root, with 2, is what
        // remains.
        EXPECT_EQ(t.quota(), 2);
    }
    {
        SCOPED_TRACE("hybrid layout: the unified hierarchy in \"unified\"");
        FakeCgroups t;
        t.file("self_cgroup", "1:cpu:/\n0::/svc\n");
        t.file("fs/cpu/cpu.cfs_quota_us", "-1\n");
        t.file("fs/cpu/cpu.cfs_period_us", "100000\n");
        t.file("fs/unified/svc/cpu.max", "500000 100000\n");
        // The older cpu group is unlimited, and the unified line's path is looked up under
        // fs/unified, giving 5.
        EXPECT_EQ(t.quota(), 5);
    }
    {
        SCOPED_TRACE("no quota anywhere, or nothing readable");
        FakeCgroups t;
        t.file("self_cgroup", "0::/a\n");
        t.file("fs/a/cpu.max", "max 100000\n");
        EXPECT_EQ(t.quota(), 0);
        t.file("fs/a/cpu.max", "nonsense\n");
        // A cpu.max that cannot be parsed counts as no limit.
        EXPECT_EQ(t.quota(), 0);
        t.file("self_cgroup", "garbage without colons\n");
        EXPECT_EQ(t.quota(), 0);
    }
    EXPECT_EQ(readCpuQuota("/nonexistent/zk/cgroup", "/nonexistent/zk/fs"), 0);
    EXPECT_EQ(readCpuQuota(nullptr, "/sys/fs/cgroup"), 0);
    EXPECT_GE(cpuQuotaProcessors(), 0);
}

TEST(SystemFigures, AgreeWithTheScheduler)
{
    CpuMask affinity;
    ASSERT_TRUE(processAffinity(affinity));
    // processorCount equals the processors the process may run on, as its affinity mask shows.
    EXPECT_EQ(processorCount(), affinity.count());
    EXPECT_GE(processorCount(), 1);
    int numa = numaProcessorSum();
    // -1 where no NUMA figure can be read, otherwise at least one processor.
    EXPECT_TRUE(numa == -1 || numa >= 1);
    setenv("ZK_SYSINFO_TEST_VAR", "abc", 1);
    EXPECT_STREQ(envVar("ZK_SYSINFO_TEST_VAR"), "abc");
    unsetenv("ZK_SYSINFO_TEST_VAR");
    EXPECT_EQ(envVar("ZK_SYSINFO_TEST_VAR"), nullptr);
    EXPECT_EQ(envVar(nullptr), nullptr);
}

}  // namespace
