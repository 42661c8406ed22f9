// The commit of a batch of files (VoxelFileBatch::commit) when it goes
// wrong: a rename that fails, the folders' synchronisation after the
// renames, and an interrupt in the middle of the renames; at one worker and
// at many.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <filesystem>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "foundation/process/interrupt_cleanup.h"
#include "meshfile/cutting/voxelizer.h"
#include "tests/foundation/temp_dir.h"
#include "tests/meshfile/cutting/file_calls_seen.h"
#include "tests/failing_allocations.h"
#include "tests/meshfile/grid_meshes.h"
#include "tests/replaced_files.h"

namespace {

using replaced_files::readBytes;
using replaced_files::temporaryFiles;

const int kThreadCounts[] = {1, 8};

class FileBatchCommit : public TempDirTest {
public:
    static bool isNew(const std::string& name) { return readBytes(name).compare(0, 7, std::string("zkmesh\0", 7)) == 0; }

protected:
    FileBatchCommit() { grid::buildGrid(*source_.add(VF_MESH), grid::GridSpec()); }

    // Writes every name through `batch` over its old bytes ("old").
    void writeAll(ZkUtils::VoxelFileBatch& batch, const std::vector<std::string>& names)
    {
        for (const std::string& n : names) {
            ASSERT_TRUE(replaced_files::writeBytes(n, "old"));
            ErrorChain result;
            ASSERT_FALSE(batch.write(result, &source_, n.c_str(), &params_, nullptr, 0, 0, 1.0f).isError())
                << errorChainToString(result).cStr();
        }
    }

    grid::VoxelListSource source_;
    const SubdivideParams params_ = {1, 20, 40, 100, 0, 0};
};

// The third of five files cannot replace its old one (a folder took its
// name after it was written): the two before it are replaced and named as
// such, it and those after it keep what they had, and no temporary file is
// left, its own included.
TEST_F(FileBatchCommit, ARenameThatFailsLeavesNoTemporaryFile)
{
    for (const int threads : kThreadCounts) {
        SCOPED_TRACE(threads);
        std::vector<std::string> names;
        for (const char* n : {"a", "b", "c", "d", "e"}) names.push_back(path(std::to_string(threads) + n + ".zkmesh"));
        ZkUtils::VoxelFileBatch batch(threads);
        writeAll(batch, names);
        ASSERT_EQ(::unlink(names[2].c_str()), 0);
        ASSERT_EQ(::mkdir(names[2].c_str(), 0777), 0);
        put(names[2] + "/inside", "x");
        ErrorChain result;
        std::vector<std::string> replaced;
        batch.commit(result, &replaced);
        const std::string text = errorChainToString(result).cStr();
        EXPECT_NE(text.find("Cannot replace file \"" + names[2] + "\""), std::string::npos) << text;
        EXPECT_EQ(replaced, std::vector<std::string>(names.begin(), names.begin() + 2));
        EXPECT_TRUE(isNew(names[0]) && isNew(names[1]));
        EXPECT_EQ(contents(names[2] + "/inside"), "x");
        EXPECT_EQ(readBytes(names[3]) + readBytes(names[4]), "oldold");
        EXPECT_EQ(temporaryFiles(dir_), 0);
    }
}

// Files in two folders: every new file is on the device before the first
// rename, and each folder is synchronised after the last, so the new names
// last a crash.
TEST_F(FileBatchCommit, TheFoldersAreSynchronisedAfterTheRenames)
{
    char* real = ::realpath(dir_.c_str(), nullptr);
    ASSERT_NE(real, nullptr);
    const std::string folders[2] = {std::string(real) + "/one", std::string(real) + "/two"};
    ::free(real);
    for (const std::string& f : folders) ASSERT_EQ(::mkdir(f.c_str(), 0777), 0);
    for (const int threads : kThreadCounts) {
        SCOPED_TRACE(threads);
        std::vector<std::string> names;
        for (int i = 0; i < 40; ++i) names.push_back(folders[i % 2] + "/" + std::to_string(i) + ".zkmesh");
        ZkUtils::VoxelFileBatch batch(threads);
        writeAll(batch, names);
        std::vector<file_calls_seen::Call> calls;
        {
            file_calls_seen::Recording recording;
            ErrorChain result;
            ASSERT_FALSE(batch.commit(result).isError()) << errorChainToString(result).cStr();
            calls = recording.calls();
        }
        using Call = file_calls_seen::Call;
        auto isRename = [](const Call& c) { return c.kind == Call::kRename; };
        const auto first = std::find_if(calls.begin(), calls.end(), isRename);
        const auto last = std::find_if(calls.rbegin(), calls.rend(), isRename).base();
        EXPECT_EQ(std::count_if(calls.begin(), calls.end(), isRename), 40);
        EXPECT_EQ(std::count_if(calls.begin(), first, [](const Call& c) { return c.kind == Call::kSyncFile; }), 40);
        for (const std::string& f : folders)
            EXPECT_EQ(std::count_if(last, calls.end(),
                                    [&](const Call& c) { return c.kind == Call::kSyncFolder && c.path == f; }),
                      1)
                << f;
        for (const std::string& n : names) EXPECT_TRUE(isNew(n)) << n;
    }
}

// Memory that runs out at any allocation of the commit (that one alone, or
// it and every later one; on the caller or on a worker that synchronises or
// releases files): the files named as replaced are new, every other file
// keeps its old bytes, all are new when the commit succeeds, and no
// temporary file is left whatever ends it.
TEST_F(FileBatchCommit, MemoryRunningOutAnywhereLeavesNoTemporaryFile)
{
    // Two files: each synchronised on a worker of its own (the device not
    // waited for).
    file_calls_seen::SyncsSkipped quick;
    std::vector<std::string> names;
    for (const char* n : {"a", "b"}) names.push_back(path(std::string("memory-") + n + ".zkmesh"));
    // Commits a batch of every name, failing allocations from `at` on while
    // it commits: false when the failure came back as std::bad_alloc.
    auto commit = [&](long at, bool all, ErrorChain& result, std::vector<std::string>& replaced) {
        ZkUtils::VoxelFileBatch batch(1);
        writeAll(batch, names);
        failing_allocations::Armed failing(at, all);
        try {
            batch.commit(result, &replaced);
        } catch (const std::bad_alloc&) {
            return false;
        }
        return true;
    };
    long allocations = 0;
    {
        ErrorChain result;
        std::vector<std::string> replaced;
        ASSERT_TRUE(commit(LONG_MAX, false, result, replaced));
        allocations = failing_allocations::counted();
        ASSERT_FALSE(result.isError()) << errorChainToString(result).cStr();
    }
    int failures = 0;
    // Every allocation alone; memory that stays gone at points spread over
    // the commit (each point writes and synchronises the files anew).
    const long steps[] = {1, std::max(1L, allocations / 8)};
    for (bool all : {false, true})
        for (long at = 0; at <= allocations; at += steps[all]) {
            SCOPED_TRACE(at);
            SCOPED_TRACE(all ? "it and every later one" : "that one alone");
            ErrorChain result;
            std::vector<std::string> replaced;
            const bool returned = commit(at, all, result, replaced);
            if (!returned || result) ++failures;
            for (size_t i = 0; i < names.size(); ++i) {
                const bool named = std::find(replaced.begin(), replaced.end(), names[i]) != replaced.end();
                if (returned && (named || !result))
                    EXPECT_TRUE(isNew(names[i])) << names[i];
                else if (returned)
                    EXPECT_EQ(readBytes(names[i]), "old") << names[i];
                else
                    EXPECT_TRUE(isNew(names[i]) || readBytes(names[i]) == "old") << names[i];
            }
            EXPECT_EQ(temporaryFiles(dir_), 0) << errorChainToString(result).cStr();
        }
    EXPECT_GT(failures, 0);
}

// SIGTERM during the renames, with the program's interrupt watch running:
// the commit finishes first, the program says how many of the new files
// were written and ends by the signal. At the 100th of 200 renames every
// file is new; when the 10th of 20 renames fails (a folder took the file's
// name), the signal sent just before it, the nine files before it are new,
// it and those after it keep what they had, and the message counts nine;
// a single file whose rename fails is said not written.
// No temporary file is left. (The program is this test's own, run again for
// the part that is signalled; it finds the folder in its environment.)
TEST(FileBatchInterrupt, AnInterruptDuringTheRenamesLetsThemFinish)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const char* const kFolderVariable = "ZK_TEST_INTERRUPTED_COMMIT_FOLDER";
    const char* given = std::getenv(kFolderVariable);
    const std::string folder = given ? given : makeTestFolder("zk_interrupted_commit");
    ASSERT_FALSE(folder.empty());
    ::setenv(kFolderVariable, folder.c_str(), 1);
    grid::VoxelListSource source;
    grid::buildGrid(*source.add(VF_MESH), grid::GridSpec());
    const SubdivideParams params = {1, 20, 40, 100, 0, 0};
    const struct {
        int files, signalled;
        int failing;          // the rename that fails, from 1; 0: none
        const char* said;     // a regular expression
    } cases[] = {
        {200, 100, 0,
         "interrupted by SIGTERM while the new files replaced the old ones: the replacement was finished first, "
         "and all 200 new files were written\n"},
        {20, 10, 10,
         "interrupted by SIGTERM while the new files replaced the old ones: the replacement was finished first, "
         "and 9 of the 20 new files were written \\(a replacement failed; the others kept their old content\\)\n"},
        {1, 1, 1,
         "interrupted by SIGTERM while the new file replaced the old one: the replacement was finished first, "
         "and the new file was not written \\(the replacement failed; the old file was kept\\)\n"},
    };
    for (const auto& c : cases)
    for (const int threads : kThreadCounts) {
        SCOPED_TRACE(threads);
        SCOPED_TRACE(c.files);
        std::vector<std::string> names;
        for (int i = 0; i < c.files; ++i)
            names.push_back(folder + "/" + std::to_string(c.files) + "-" + std::to_string(threads) + "-" +
                            std::to_string(i) + ".zkmesh");
        EXPECT_EXIT(
            {
                if (!startInterruptCleanup()) ::_exit(3);
                ZkUtils::VoxelFileBatch batch(threads);
                for (const std::string& n : names) {
                    ErrorChain result;
                    if (!replaced_files::writeBytes(n, "old") ||
                        batch.write(result, &source, n.c_str(), &params, nullptr, 0, 0, 1.0f).isError())
                        ::_exit(5);
                }
                if (c.failing > 0) {
                    const std::string& taken = names[size_t(c.failing - 1)];
                    if (::unlink(taken.c_str()) != 0 || ::mkdir(taken.c_str(), 0777) != 0 ||
                        !replaced_files::writeBytes(taken + "/inside", "x"))
                        ::_exit(6);
                }
                file_calls_seen::signalAtRename(c.signalled, SIGTERM);
                ErrorChain result;
                batch.commit(result);
                // The watch ends the program.
                std::this_thread::sleep_for(std::chrono::seconds(60));
                ::_exit(4);
            },
            testing::KilledBySignal(SIGTERM), c.said);
        const size_t written = c.failing > 0 ? size_t(c.failing - 1) : names.size();
        for (size_t i = 0; i < names.size(); ++i) {
            if (i < written)
                EXPECT_TRUE(FileBatchCommit::isNew(names[i])) << names[i];
            else if (i == written)
                EXPECT_EQ(readBytes(names[i] + "/inside"), "x") << names[i];
            else
                EXPECT_EQ(readBytes(names[i]), "old") << names[i];
        }
        EXPECT_EQ(temporaryFiles(folder), 0);
    }
    ::unsetenv(kFolderVariable);
    std::filesystem::remove_all(folder);
}

}  // namespace
