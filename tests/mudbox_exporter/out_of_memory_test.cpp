// Memory running out anywhere in a run of the writing programs: zkexport of
// a small mesh and many one-quad objects, zkconvert of many one-quad objects
// and of an Alembic archive, and zkrender, each at one and at eight threads.
// A library preloaded into the program (failing_allocations/) makes its N-th
// allocation fail, for N spread over the whole run: only that one (memory
// that comes back), or that one and every later one (memory that stays
// gone). Every run ends either with exit 0 and the same bytes as a run with
// all the memory it asks for, or with exit 1, a message saying "out of
// memory", the old output byte for byte and no temporary file; never by a
// signal, never past a time limit.
//
// A failure names the program, the thread count, N and the mode. The run is
// replayed with the test's command line and environment (kSpared included),
// adding ZK_FAIL_ALLOCATION_TRACE=1 to print the callers of the allocation
// made to fail, e.g.
//   env -i PATH=/usr/bin:/bin ZELK_NUM_THREADS=1 ZK_FAIL_ALLOCATION=1234
//   ZK_FAIL_ALLOCATION_MODE=once ZK_FAIL_ALLOCATION_TRACE=1 ZK_SPARE_ALLOCATIONS=...
//   LD_PRELOAD=.../zk_failing_allocations.so zkconvert IN OUT
// At one thread a run is the same every time; at eight, which allocation is
// the N-th varies a little.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/program_run.h"
#include "tests/replaced_files.h"

namespace {

#ifdef ZK_FAILING_ALLOCATIONS_PATH

using replaced_files::readBytes;
using replaced_files::temporaryFiles;
using replaced_files::writeBytes;

// Libraries that do not survive a failed allocation of their own (the
// toolkit writes through a null pointer when a signal's connection cannot
// grow and crashes unwinding a half-built widget, the font configuration
// reads a null pointer): their allocations are never failed. Everything of
// the project and the C and C++ libraries are.
const char kSpared[] = "libfontconfig.so:libexpat.so:libQt5Core.so:libQt5Widgets.so:libQt5Gui.so:libqoffscreen.so";

// Allocation failures tried in each program at each thread count.
constexpr int kPoints = 64;

// How a run ended.
struct Outcome {
    int status = -1;     // exit code; -1 when it did not exit
    int signal = 0;      // the signal that ended it
    bool hung = false;   // still running at the time limit (then killed)
    std::string output;  // stdout and stderr
};

// Runs argv with exactly the environment `env` (no other variable), its
// stdout and stderr going to `outputFile`; a run still going after `limit`
// is killed.
Outcome runWith(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                const std::string& outputFile, std::chrono::seconds limit)
{
    std::vector<char*> args, vars;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const std::string& v : env) vars.push_back(const_cast<char*>(v.c_str()));
    vars.push_back(nullptr);
    Outcome o;
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int out = ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (out < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) ::_exit(126);
        ::execve(args[0], args.data(), vars.data());
        ::_exit(127);
    }
    if (pid < 0) return o;
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            o.hung = true;
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (WIFEXITED(status)) o.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status) && !o.hung) o.signal = WTERMSIG(status);
    o.output = readBytes(outputFile);
    return o;
}

// What a run with all the memory it asks for counted: its allocations, and
// the runs of them made inside spared libraries.
struct Count {
    long total = 0;
    std::vector<std::pair<long, long>> spared;  // first and last of each run

    // The allocation that is the `k`-th (from 1) outside the spared runs.
    long outsideSpared(long k) const
    {
        long n = k;
        for (const auto& run : spared)
            if (run.first <= n) n += run.second - run.first + 1;
        return n;
    }
    long outsideTotal() const
    {
        long n = total;
        for (const auto& run : spared) n -= run.second - run.first + 1;
        return n;
    }
};

bool readCount(const std::string& file, Count& c)
{
    std::ifstream in(file);
    std::string word;
    while (in >> word) {
        if (word == "spared") {
            std::pair<long, long> run;
            in >> run.first >> run.second;
            c.spared.push_back(run);
        } else if (word == "count") {
            long spared = 0;
            in >> c.total >> spared;
            return c.total > 0;
        }
    }
    return false;
}

// A one-quad object for each of `count` cells of a 20-wide field, and an
// n x n grid of quads with a little relief.
std::string manyQuadsObj(int count)
{
    std::ostringstream obj;
    for (int i = 0; i < count; ++i) {
        const int x = 2 * (i % 20), y = 2 * (i / 20);
        obj << "o q" << i << "\n";
        obj << "v " << x << " " << y << " 0\nv " << x + 1 << " " << y << " 0\nv " << x + 1 << " " << y + 1
            << " 0\nv " << x << " " << y + 1 << " 0\n";
        obj << "f " << 4 * i + 1 << " " << 4 * i + 2 << " " << 4 * i + 3 << " " << 4 * i + 4 << "\n";
    }
    return obj.str();
}

std::string gridObj(int n)
{
    std::ostringstream obj;
    obj << "o grid\n";
    for (int j = 0; j <= n; ++j)
        for (int i = 0; i <= n; ++i) obj << "v " << i << " " << j << " " << 0.1 * ((i * j) % 3) << "\n";
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) {
            const int a = j * (n + 1) + i + 1;
            obj << "f " << a << " " << a + 1 << " " << a + n + 2 << " " << a + n + 1 << "\n";
        }
    return obj.str();
}

class OutOfMemory : public program_run::ProgramTest {
protected:
    // The environment of every run of the sweep: the same whatever is asked,
    // since the library removes its own variables before main.
    std::vector<std::string> environment(int threads, long failAt, bool from, bool count) const
    {
        std::vector<std::string> env = {"PATH=/usr/bin:/bin", "QT_QPA_PLATFORM=offscreen",
                                        "ZELK_NUM_THREADS=" + std::to_string(threads)};
        if (const char* home = std::getenv("HOME")) env.push_back(std::string("HOME=") + home);
        env.push_back("LD_PRELOAD=" ZK_FAILING_ALLOCATIONS_PATH);
        env.push_back(std::string("ZK_SPARE_ALLOCATIONS=") + kSpared);
        env.push_back("ZK_FAIL_ALLOCATION=" + std::to_string(failAt));
        env.push_back(std::string("ZK_FAIL_ALLOCATION_MODE=") + (from ? "from" : "once"));
        if (count) env.push_back("ZK_COUNT_ALLOCATIONS=" + dir + "/count.txt");
        return env;
    }

    // Sweeps allocation failures over one program's run writing `output`
    // at `threads` threads; every outcome that breaks the promise above is
    // reported with what replays it.
    void sweep(const std::string& name, const std::vector<std::string>& argv, const std::string& output, int threads)
    {
        SCOPED_TRACE(name + " at " + std::to_string(threads) + " threads");
        const std::string folder = output.substr(0, output.find_last_of('/'));
        const std::string log = dir + "/run.log";
        const auto limit = std::chrono::seconds(60);
        std::remove(output.c_str());
        const Outcome clean = runWith(argv, environment(threads, 0, false, true), log, limit);
        ASSERT_EQ(clean.status, 0) << clean.output;
        const std::string good = readBytes(output);
        ASSERT_FALSE(good.empty());
        Count count;
        ASSERT_TRUE(readCount(dir + "/count.txt", count)) << "the allocations were not counted";
        const long outside = count.outsideTotal();
        ASSERT_GT(outside, kPoints);

        const std::string old = "the old output\n";
        int failures = 0;
        for (int i = 1; i <= kPoints; ++i) {
            // Spread over the allocations outside the spared libraries, the
            // last one included; the mode alternates.
            const long n = count.outsideSpared(outside * i / kPoints);
            const bool from = i % 2 == 0;
            ASSERT_TRUE(writeBytes(output, old));
            const Outcome o = runWith(argv, environment(threads, n, from, false), log, limit);
            std::string broken;
            if (o.hung)
                broken = "still running after " + std::to_string(limit.count()) + " s";
            else if (o.signal)
                broken = "ended by signal " + std::to_string(o.signal);
            else if (o.status == 0 && readBytes(output) != good)
                broken = "exit 0 with other bytes";
            else if (o.status != 0 && o.status != 1)
                broken = "exit " + std::to_string(o.status);
            else if (o.status == 1 && o.output.find("out of memory") == std::string::npos)
                broken = "exit 1 without \"out of memory\"";
            else if (o.status == 1 && readBytes(output) != old)
                broken = "exit 1 with the old output changed";
            else if (temporaryFiles(folder) > 0)
                broken = "a temporary file left";
            if (!broken.empty()) {
                ++failures;
                ADD_FAILURE() << name << ", ZELK_NUM_THREADS=" << threads << " ZK_FAIL_ALLOCATION=" << n
                              << " ZK_FAIL_ALLOCATION_MODE=" << (from ? "from" : "once") << ": " << broken
                              << "\n" << o.output.substr(o.output.size() > 2000 ? o.output.size() - 2000 : 0);
            }
            // Each run starts clean.
            for (const auto& e : std::filesystem::directory_iterator(folder))
                if (e.path().filename().string().rfind(".zktmp-", 0) == 0) std::filesystem::remove(e.path());
            if (failures >= 8) break;  // enough to go on
        }
    }
};

TEST_F(OutOfMemory, EveryRunEndsWithTheSameBytesOrTheOldOutput)
{
    // The inputs: a grid of 24 x 24 quads (18,432 triangles at its third
    // level) and a proxy-mesh file of 300 one-quad objects, written without
    // any failure.
    const std::string quads = dir + "/quads.obj", grid = dir + "/grid.obj";
    ASSERT_TRUE(writeBytes(quads, manyQuadsObj(300)));
    ASSERT_TRUE(writeBytes(grid, gridObj(24)));
    const std::string manyObjects = dir + "/many.zkmesh";
    const std::vector<std::string> plain = {"PATH=/usr/bin:/bin", "QT_QPA_PLATFORM=offscreen"};
    ASSERT_EQ(runWith({ZK_ZKEXPORT_PATH, "--batch", "--levels", "1", quads, "-o", manyObjects}, plain,
                      dir + "/made.log", std::chrono::seconds(120))
                  .status,
              0);
    const std::string archive = ZK_TESTDATA_DIR "/alembic/usd/nestedInstancing.abc";
    ASSERT_EQ(::access(archive.c_str(), R_OK), 0) << archive;

    ASSERT_EQ(::mkdir((dir + "/out").c_str(), 0777), 0);
    const std::string out = dir + "/out/out.zkmesh", png = dir + "/out/out.png";
    for (const int threads : {1, 8}) {
        sweep("zkexport", {ZK_ZKEXPORT_PATH, "--batch", "--levels", "3", grid, quads, "-o", out}, out, threads);
        sweep("zkconvert of many objects", {ZKCONVERT_PATH, manyObjects, out}, out, threads);
        sweep("zkconvert of an archive", {ZKCONVERT_PATH, archive, out}, out, threads);
        sweep("zkrender", {ZKRENDER_PATH, manyObjects, "-o", png, "--size", "64x48", "--quiet"}, png, threads);
    }
}

#else

TEST(OutOfMemory, EveryRunEndsWithTheSameBytesOrTheOldOutput)
{
    GTEST_SKIP() << "under a sanitizer, whose runtime serves every allocation and must be loaded first, no "
                    "allocation can be made to fail from outside";
}

#endif

}  // namespace
