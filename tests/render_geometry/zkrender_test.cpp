// zkrender on the demo export: the picture's size and coverage against a
// mask rasterised from the file's triangles, its errors; and hair and
// particle voxels of a written file traced through the stand-in host.
#include "../meshfile/damaged_scene.h"
#include "../meshfile/scene_source.h"
#include "../meshfile/voxel_fixtures.h"
#include "embree_calls_made.h"
#include "voxel_channels.h"
#include "tests/own_device.h"
#include "tests/program_run.h"
#include "foundation/core/error.h"
#include "foundation/threads/recording_progress.h"
#include "meshfile/reading/meshfile.h"
#include "meshfile/cutting/voxelizer.h"
#include "platform/renderhost/embree_device.h"
#include "platform/renderhost/voxel_geometry.h"
#include "render_geometry/voxels/voxel_render_geometry.h"
#include "tools/pinhole_camera.h"
#include "tools/program_main.h"
#include "tools/voxel_renderer.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <png.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#if defined(ZKRENDER_PATH) && defined(ZKEXPORT_PATH) && defined(ZKCONVERT_PATH) && defined(ZKINFO_PATH)

namespace {

using ZkUtils::Vector;

using program_run::ProgramRun;

// Runs a whole shell command line (program and arguments).
ProgramRun run(const std::string& cmd) { return program_run::run(cmd, ""); }

struct Image {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;
    bool lit(int x, int y) const {
        const uint8_t* p = &rgb[(size_t(y) * width + x) * 3];
        return p[0] || p[1] || p[2];
    }
};

bool readPng(const std::string& path, Image& out) {
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&img, path.c_str())) return false;
    img.format = PNG_FORMAT_RGB;
    out.width = int(img.width);
    out.height = int(img.height);
    out.rgb.resize(PNG_IMAGE_SIZE(img));
    return png_image_finish_read(&img, nullptr, out.rgb.data(), 0, nullptr) != 0;
}

// The triangles zkrender draws: those of every voxel but the preview.
std::vector<std::array<Vector, 3>> fileTriangles(const std::string& path) {
    std::vector<std::array<Vector, 3>> tris;
    DefMeshFile file;
    if (!file.open(path.c_str())) return tris;
    file.setCurrentFrame(0.0f);
    for (int i = 0; i < file.getNumVoxels(); ++i) {
        if (file.getVoxelFlags(i) & VF_PREVIEW) continue;
        MeshVoxel* v = file.getVoxel(i, nullptr);
        const MeshChannel* vc = v ? v->getChannel(CH_VERTICES) : nullptr;
        const MeshChannel* fc = v ? v->getChannel(CH_FACES) : nullptr;
        if (vc && fc) {
            const Vector* p = static_cast<const Vector*>(vc->data);
            const int* f = static_cast<const int*>(fc->data);
            for (int k = 0; k < fc->numElements; ++k)
                tris.push_back({p[f[3 * k]], p[f[3 * k + 1]], p[f[3 * k + 2]]});
        }
        if (v) file.releaseVoxel(v, nullptr);
    }
    return tris;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

double edgeFunction(const double a[2], const double b[2], double x, double y) {
    return (b[0] - a[0]) * (y - a[1]) - (b[1] - a[1]) * (x - a[0]);
}

double distanceToSegment(const double a[2], const double b[2], double x, double y) {
    const double dx = b[0] - a[0], dy = b[1] - a[1];
    const double len2 = dx * dx + dy * dy;
    double t = len2 > 0 ? ((x - a[0]) * dx + (y - a[1]) * dy) / len2 : 0.0;
    t = std::max(0.0, std::min(1.0, t));
    return std::hypot(a[0] + t * dx - x, a[1] + t * dy - y);
}

class ZkRender : public testing::Test {
protected:
    std::string dir = testing::TempDir() + "zkrender_" + std::to_string(::getpid());
    std::string demo = dir + "/demo.zkmesh";

    void SetUp() override {
        ASSERT_EQ(0, system(("mkdir -p " + dir).c_str()));
        const ProgramRun r = run(std::string("QT_QPA_PLATFORM=offscreen ") + ZKEXPORT_PATH + " --batch -o " + demo);
        ASSERT_EQ(0, r.status) << r.output;
    }
    void TearDown() override { ASSERT_EQ(0, system(("rm -rf " + dir).c_str())); }
};

TEST_F(ZkRender, CoverageMatchesTheProjectedTriangles) {
    const std::string png = dir + "/demo.png";
    const int W = 160, H = 120;
    const ProgramRun r = run(std::string(ZKRENDER_PATH) + " " + demo + " -o " + png + " --size 160x120 --quiet");
    ASSERT_EQ(0, r.status) << r.output;
    Image img;
    ASSERT_TRUE(readPng(png, img));
    ASSERT_EQ(W, img.width);
    ASSERT_EQ(H, img.height);

    // The mask: pixel centres inside a projected triangle.
    const auto tris = fileTriangles(demo);
    ASSERT_GT(tris.size(), 100u);
    DefMeshFile file;
    ASSERT_TRUE(file.open(demo.c_str()));
    ZkUtils::StaticBox box;
    file.getBBox(box);
    PinholeCamera cam;
    ASSERT_TRUE(PinholeCamera::frame(box, RenderOptions().direction, W, H, cam));
    std::vector<std::array<std::array<double, 2>, 3>> projected;
    for (const auto& t : tris) {
        std::array<std::array<double, 2>, 3> q;
        for (int k = 0; k < 3; ++k) {
            const double p[3] = {t[k].x, t[k].y, t[k].z};
            ASSERT_TRUE(cam.project(p, q[k][0], q[k][1]));
        }
        projected.push_back(q);
    }
    int covered = 0, mismatches = 0, unexplained = 0;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const double cx = x + 0.5, cy = y + 0.5;
            bool inside = false;
            double nearestEdge = 1e30;
            for (const auto& q : projected) {
                const double e0 = edgeFunction(q[0].data(), q[1].data(), cx, cy);
                const double e1 = edgeFunction(q[1].data(), q[2].data(), cx, cy);
                const double e2 = edgeFunction(q[2].data(), q[0].data(), cx, cy);
                if ((e0 >= 0 && e1 >= 0 && e2 >= 0) || (e0 <= 0 && e1 <= 0 && e2 <= 0)) inside = true;
                for (int k = 0; k < 3; ++k)
                    nearestEdge = std::min(nearestEdge, distanceToSegment(q[k].data(), q[(k + 1) % 3].data(), cx, cy));
            }
            covered += inside;
            if (inside != img.lit(x, y)) {
                ++mismatches;
                if (nearestEdge > 0.01) ++unexplained; // only rounding on an edge may differ
            }
        }
    EXPECT_GT(covered, W * H / 20);
    EXPECT_EQ(0, unexplained) << mismatches << " pixels differ";
}

// The picture does not depend on how the host traces it: Embree's packets
// on several threads, on one thread, and brute force give the same bytes.
TEST_F(ZkRender, TracersAndThreadCountsDrawTheSameBytes) {
    std::vector<uint8_t> first;
    for (const std::string extra : {"", "--threads 1", "--brute-force --threads 3"}) {
        const std::string png = dir + "/same.png";
        const ProgramRun r =
            run(std::string(ZKRENDER_PATH) + " " + demo + " -o " + png + " --size 160x120 --quiet " + extra);
        ASSERT_EQ(0, r.status) << extra << "\n" << r.output;
        Image img;
        ASSERT_TRUE(readPng(png, img)) << extra;
        if (first.empty()) first = img.rgb;
        EXPECT_EQ(first, img.rgb) << extra;
    }
}

TEST_F(ZkRender, OptionsAndErrors) {
    const std::string out = dir + "/x.png";
    struct Case {
        std::string args;
        int status;
        std::string text;
    };
    // A damaged copy: the voxel blocks overwritten.
    std::ifstream in(demo, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    uint64_t tables = 0;
    for (int i = 0; i < 8; ++i) tables |= uint64_t(uint8_t(bytes[11 + size_t(i)])) << (8 * i);
    for (size_t i = 40; i < tables && i < bytes.size(); i += 3) bytes[i] = char(bytes[i] ^ 0x5a);
    const std::string damaged = dir + "/damaged.zkmesh";
    std::ofstream(damaged, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
    const std::string truncated = dir + "/truncated.zkmesh";
    std::ofstream(truncated, std::ios::binary).write(bytes.data(), 30);
    const own_device::Device device = own_device::make(dir, "null");
    if (device.path.empty()) GTEST_SKIP() << device.why;
    const std::string socket = dir + "/socket.png";
    ASSERT_TRUE(own_device::makeSocket(dir, "socket.png"));

    const Case cases[] = {
        {dir + "/missing.zkmesh -o " + out, 1, "missing.zkmesh: no such file"},
        {damaged + " -o " + out, 1, "cannot be read"},
        {truncated + " -o " + out, 1, "truncated.zkmesh: "},
        {demo + " -o " + out + " --frame 3", 1, "frame 3 does not exist"},
        {demo + " -o " + dir, 2, "is a folder"},
        {demo + " -o " + device.path, 2, device.path + " is not a regular file (" + device.kind + ")"},
        {demo + " -o " + socket, 2, socket + " is not a regular file (a socket)"},
        {demo + " -o " + dir + "/fifo", 2, "fifo is not a regular file (a pipe)"},
        {demo + " -o " + dir + "/stdout.png", 2, "stdout.png is not a regular file"},
        {demo + " -o " + demo, 2, "is the input file"},
        {demo + " -o " + dir + "/demo-link.png", 2, "is the input file"},
        {demo + " --size -o " + out, 2, "--size needs a value"},
        {demo + " -o " + out + " --distance-scale 2", 2, "--distance-scale needs --view-levels"},
        {demo + " -o " + out + " --displace-source sine", 2, "--displace-source needs --displace"},
        {demo, 2, "no output file"},
        {demo + " -o " + out + " --size 0x10", 2, "--size"},
        // Each side a whole number checked in full, never wrapped to 32 bits.
        {demo + " -o " + out + " --size 4294967297x1", 2, "--size takes WxH, each 1 to 16384"},
        {demo + " -o " + out + " --size 1x4294967297", 2, "--size takes WxH, each 1 to 16384"},
        {demo + " -o " + out + " --size 64x48x2", 2, "--size takes WxH, each 1 to 16384"},
        {demo + " -o " + out + " --size 640", 2, "--size takes WxH, each 1 to 16384"},
        {demo + " -o " + out + " --direction 0,0,0", 2, "--direction"},
        {demo + " -o " + out + " --bogus", 2, "unknown option"},
        {demo + " -o " + out + " --displace nan", 2, "--displace takes"},
        {demo + " -o " + out + " --displace inf", 2, "--displace takes"},
        {demo + " -o " + out + " --displace 1.5", 2, "--displace takes"},
        {demo + " -o " + out + " --displace 0.1x", 2, "--displace takes"},
        {demo + " -o " + out + " --displace", 2, "--displace needs a value"},
        {demo + " -o " + out + " --displace 0.1 --time 0.5", 2, "leave out --time"},
        {demo + " -o " + out + " --displace 0.1 --displace-source wood", 2, "--displace-source takes"},
        {demo + " -o " + out + " --level -1", 2, "--level takes a level from 0 to 64"},
        {demo + " -o " + out + " --level 65", 2, "--level takes a level from 0 to 64"},
        {dir + "/missing.abc -o " + out, 1, "missing.abc: no such file"},
        {std::string(ZK_TESTDATA_DIR) + "/alembic/usd/testUsdAbcXformPrimCollapsing.abc -o " + out, 1,
         "convert it with zkconvert first"},
    };
    // stdout.png leads to the program's stdout, the test's own pipe.
    ASSERT_EQ(0, system(("mkfifo " + dir + "/fifo && ln -s /proc/self/fd/1 " + dir + "/stdout.png && ln -s " +
                         demo + " " + dir + "/demo-link.png")
                            .c_str()));
    const std::string demoBytes = readFile(demo);
    for (const Case& c : cases) {
        const ProgramRun r = run(std::string(ZKRENDER_PATH) + " " + c.args + " --quiet");
        EXPECT_EQ(c.status, r.status) << c.args << "\n" << r.output;
        EXPECT_NE(std::string::npos, r.output.find(c.text)) << c.args << "\n" << r.output;
    }
    EXPECT_NE(0, access(out.c_str(), F_OK)); // nothing written by a failed run
    EXPECT_EQ(demoBytes, readFile(demo));

    // A link to a regular file: the file it leads to is replaced, the link stays.
    ASSERT_EQ(0, system(("touch " + dir + "/target.png && ln -s target.png " + dir + "/link.png").c_str()));
    const ProgramRun linked = run(std::string(ZKRENDER_PATH) + " " + demo + " -o " + dir + "/link.png --size 32x24 --quiet");
    EXPECT_EQ(0, linked.status) << linked.output;
    Image viaLink;
    EXPECT_TRUE(readPng(dir + "/target.png", viaLink));
    char linkText[64] = {};
    EXPECT_GT(readlink((dir + "/link.png").c_str(), linkText, sizeof linkText - 1), 0);
    EXPECT_STREQ(linkText, "target.png");

    // The preview alone, another direction, the voxels' view levels, and the
    // base level asked for (the default).
    for (const std::string extra : {"--preview", "--direction 0,-1,0", "--view-levels --threads 2", "--level 0"}) {
        const ProgramRun r = run(std::string(ZKRENDER_PATH) + " " + demo + " -o " + out + " --size 64x48 --quiet " + extra);
        EXPECT_EQ(0, r.status) << extra << "\n" << r.output;
        Image img;
        ASSERT_TRUE(readPng(out, img)) << extra;
        int lit = 0;
        for (int y = 0; y < img.height; ++y)
            for (int x = 0; x < img.width; ++x) lit += img.lit(x, y);
        EXPECT_GT(lit, 64 * 48 / 50) << extra;
    }
}

// The progress of a rendering as it is reported: each step named, and the
// jobs' counts, in the order they come.
struct RenderSteps final : ZkUtils::RecordingProgress {
    struct Step {
        std::string name;
        int total = -1;
        std::vector<int> positions;
        size_t firstMessage = 0;  // its messages start here in `messages`
    };
    std::vector<Step> steps;
    int outside = 0;  // totals or positions given before any step was named

    void setStepName(const char* text) override {
        RecordingProgress::setStepName(text);
        steps.push_back({text ? text : "", -1, {}, messages.size()});
    }
    void setTotal(int t) override {
        RecordingProgress::setTotal(t);
        if (steps.empty()) ++outside;
        else steps.back().total = t;
    }
    void setProgress(int v) override {
        RecordingProgress::setProgress(v);
        if (steps.empty()) ++outside;
        else steps.back().positions.push_back(v);
    }
    // Whether step i ran a job on the thread manager with this progress
    // (the manager says so when it sets up the job's threads).
    bool ranJob(size_t i) const {
        const size_t end = i + 1 < steps.size() ? steps[i + 1].firstMessage : messages.size();
        for (size_t m = steps[i].firstMessage; m < end; ++m)
            if (messages[m].text.find("Setting up") == 0) return true;
        return false;
    }
};

// The progress follows a rendering from its first moment: the first step is
// shown before the file is looked at (a missing file shows it too), and the
// steps come in order (reading, the voxels read and made into geometry, the
// scene, the tracing), each named, counted and moved from 0 to its total on
// the calling thread, the voxels and the tiles as their jobs count them.
TEST_F(ZkRender, ProgressFollowsEveryStepFromTheFirstMoment) {
    RenderOptions options;
    options.width = 40;
    options.height = 30;
    options.threads = 2;
    options.tracer = renderhost::TracerKind::BruteForce;  // all of it seen by the thread checker
    {
        RenderSteps log;
        RenderResult r;
        std::string error;
        EXPECT_FALSE(renderMeshFile((dir + "/missing.zkmesh").c_str(), options, &log, r, error));
        ASSERT_EQ(log.steps.size(), 1u);
        EXPECT_EQ(log.steps[0].name, kStepReading);
        EXPECT_EQ(log.steps[0].positions, std::vector<int>{0});
    }
    RenderSteps log;
    RenderResult r;
    std::string error;
    ASSERT_TRUE(renderMeshFile(demo.c_str(), options, &log, r, error)) << error;
    EXPECT_EQ(log.outside, 0);
    EXPECT_EQ(log.foreignThreadCalls.load(), 0);
    const struct {
        const char* name;
        int total;
        bool job;
    } expected[] = {{kStepReading, 1, false}, {kStepVoxels, r.voxels, true}, {kStepScene, 1, false},
                    {kStepTracing, 5 * 4, true}};
    ASSERT_EQ(log.steps.size(), std::size(expected));
    for (size_t i = 0; i < log.steps.size(); ++i) {
        const RenderSteps::Step& step = log.steps[i];
        SCOPED_TRACE(step.name);
        EXPECT_EQ(step.name, expected[i].name);
        EXPECT_EQ(step.total, expected[i].total);
        ASSERT_FALSE(step.positions.empty());
        EXPECT_EQ(step.positions.front(), 0);
        EXPECT_EQ(step.positions.back(), step.total);
        EXPECT_TRUE(std::is_sorted(step.positions.begin(), step.positions.end()));
        EXPECT_EQ(log.ranJob(i), expected[i].job);
    }
    EXPECT_GT(r.voxels, 1);
}

// What zkrender shows: on a terminal, the bar from the first step to the
// last, each step by its name; on a pipe, no bar. The summary gives the
// tracing time and the time of the whole run, which holds it.
TEST_F(ZkRender, TheBarShowsEveryStepOnATerminalAndTheSummaryTheWholeRun) {
    const int terminal = posix_openpt(O_RDWR | O_NOCTTY);
    if (terminal < 0 || grantpt(terminal) != 0 || unlockpt(terminal) != 0) GTEST_SKIP() << "no pseudo-terminal";
    const std::string name = ptsname(terminal);
    const std::string png = dir + "/bar.png";
    // stdout to a pipe, stderr to the terminal.
    ProgramRun r;
    if (std::FILE* out = popen((std::string(ZKRENDER_PATH) + " " + demo + " -o " + png + " --size 40x30 2>" + name).c_str(),
                               "r")) {
        size_t n;
        char text[4096];
        while ((n = std::fread(text, 1, sizeof text, out)) > 0) r.output.append(text, n);
        const int status = pclose(out);
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string shown;
    char buf[4096];
    pollfd p{terminal, POLLIN, 0};
    while (::poll(&p, 1, 100) > 0 && (p.revents & POLLIN)) {
        const ssize_t n = ::read(terminal, buf, sizeof buf);
        if (n <= 0) break;
        shown.append(buf, size_t(n));
    }
    ::close(terminal);
    ASSERT_EQ(r.status, 0) << r.output;
    size_t at = 0;
    for (const char* step : {kStepReading, kStepVoxels, kStepScene, kStepTracing}) {
        const size_t found = shown.find(std::string("\r") + step + " [", at);
        EXPECT_NE(found, std::string::npos) << step << " after " << at << " in\n" << shown;
        if (found != std::string::npos) at = found;
    }
    EXPECT_EQ(shown.rfind(std::string("\r") + kStepReading + " [........................................]   0%", 0), 0u)
        << shown;
    EXPECT_NE(shown.find("100%"), std::string::npos) << shown;

    double tracing = -1, whole = -1;
    const size_t summary = r.output.find("rays in ");
    ASSERT_NE(summary, std::string::npos) << r.output;
    EXPECT_EQ(std::sscanf(r.output.c_str() + summary, "rays in %lf s (%*f Mrays/s), %lf s in all", &tracing, &whole), 2)
        << r.output;
    EXPECT_GE(whole, tracing);
    EXPECT_EQ(r.output.find('\r'), std::string::npos) << r.output;

    // stderr on a pipe: the summary alone.
    const ProgramRun piped = run(std::string(ZKRENDER_PATH) + " " + demo + " -o " + png + " --size 40x30");
    EXPECT_EQ(piped.status, 0) << piped.output;
    EXPECT_EQ(piped.output.find('\r'), std::string::npos) << piped.output;
    EXPECT_NE(piped.output.find(" s in all\n"), std::string::npos) << piped.output;
}

// zkconvert and zkrender take a thread count from ZELK_NUM_THREADS only as a
// whole number from 1 to 1024: any other value ends them with exit 2, the
// value named, and no output written; a usable value runs.
TEST_F(ZkRender, ConvertAndRenderRefuseAThreadCountThatIsNotUsable) {
    const struct {
        const char* program;
        std::string output, arguments;
    } programs[] = {{ZKCONVERT_PATH, dir + "/threads.zkmesh", demo + " " + dir + "/threads.zkmesh"},
                    {ZKRENDER_PATH, dir + "/threads.png", demo + " -o " + dir + "/threads.png --size 32x24 --quiet"}};
    for (const auto& p : programs)
        for (const std::string value : {"abc", "0", "-1", "12abc", "", "1025", "4294967297", "2"}) {
            const bool usable = value == "2";
            const ProgramRun r = run("ZELK_NUM_THREADS='" + value + "' " + p.program + " " + p.arguments);
            const std::string what = std::string(p.program) + ", ZELK_NUM_THREADS=" + value + "\n" + r.output;
            EXPECT_EQ(usable ? 0 : 2, r.status) << what;
            EXPECT_EQ(usable, access(p.output.c_str(), F_OK) == 0) << what;
            if (!usable) {
                EXPECT_NE(std::string::npos, r.output.find("ZELK_NUM_THREADS=\"" + value + "\"")) << what;
            }
            std::remove(p.output.c_str());
        }
}

// Displaced triangles: no displacement draws what the plain triangles draw;
// a field of either kind changes the picture, and the run ends.
TEST_F(ZkRender, DisplacedTrianglesCoverThePlainPictureAtZeroAndMoveOtherwise) {
    auto render = [&](const std::string& name, const std::string& extra, Image& img) {
        const std::string png = dir + "/" + name + ".png";
        const ProgramRun r = run(std::string(ZKRENDER_PATH) + " " + demo + " -o " + png + " --size 160x120 --quiet " + extra);
        ASSERT_EQ(0, r.status) << extra << "\n" << r.output;
        ASSERT_TRUE(readPng(png, img)) << extra;
    };
    Image plain, zero;
    render("plain", "", plain);
    render("zero", "--displace 0", zero);
    int covered = 0, coverageDiffers = 0;
    for (int y = 0; y < plain.height; ++y)
        for (int x = 0; x < plain.width; ++x) {
            covered += plain.lit(x, y);
            coverageDiffers += plain.lit(x, y) != zero.lit(x, y);
        }
    ASSERT_GT(covered, 160 * 120 / 20);
    EXPECT_EQ(0, coverageDiffers);

    for (const std::string extra : {"--displace 0.04", "--displace -0.04 --displace-source sine",
                                    "--displace 0.02 --displace-source constant --brute-force"}) {
        Image moved;
        render("moved", extra, moved);
        int changed = 0, lit = 0;
        for (size_t i = 0; i < moved.rgb.size(); i += 3) {
            changed += moved.rgb[i] != plain.rgb[i] || moved.rgb[i + 1] != plain.rgb[i + 1] ||
                       moved.rgb[i + 2] != plain.rgb[i + 2];
            lit += moved.rgb[i] || moved.rgb[i + 1] || moved.rgb[i + 2];
        }
        EXPECT_GT(changed, covered / 10) << extra;
        EXPECT_GT(lit, covered / 2) << extra;
    }
}

#ifdef ZKCONVERT_PATH
// Archives whose objects sit under transforms, converted: every voxel is
// drawn where its keys put it, so the picture covers what the world-space
// preview covers, and brute force draws the same bytes. The instanced cubes
// at one frame; the animated matrix at three frames, its keys at once.
TEST(ZkRenderPlaced, ConvertedObjectsAreDrawnWhereTheirTransformsPutThem) {
    const std::string dir = testing::TempDir() + "zkrender_placed_" + std::to_string(::getpid());
    ASSERT_EQ(0, system(("mkdir -p " + dir).c_str()));
    struct Case {
        const char* archive;
        const char* frames;
        int pictures;
    };
    const Case cases[] = {{"usd/nestedInstancing.abc", "0", 1}, {"usd/testUsdAbcIsConstant.abc", "0-160,80", 3}};
    for (const Case& c : cases) {
        const std::string archive = std::string(ZK_TESTDATA_DIR) + "/alembic/" + c.archive;
        ASSERT_EQ(0, access(archive.c_str(), R_OK)) << "test data missing: " << archive;
        const std::string file = dir + "/placed.zkmesh";
        const ProgramRun converted =
            run(std::string(ZKCONVERT_PATH) + " " + archive + " " + file + " --frames " + c.frames);
        ASSERT_EQ(0, converted.status) << converted.output;
        for (int frame = 0; frame < c.pictures; ++frame) {
            Image pictures[3];
            const char* modes[3] = {"", "--brute-force", "--preview"};
            for (int m = 0; m < 3; ++m) {
                const std::string png = dir + "/placed" + std::to_string(m) + ".png";
                const ProgramRun r = run(std::string(ZKRENDER_PATH) + " " + file + " -o " + png +
                                         " --size 160x120 --quiet --frame " + std::to_string(frame) + " " + modes[m]);
                ASSERT_EQ(0, r.status) << c.archive << " " << modes[m] << "\n" << r.output;
                ASSERT_TRUE(readPng(png, pictures[m]));
            }
            EXPECT_EQ(pictures[0].rgb, pictures[1].rgb) << c.archive << " frame " << frame;
            int lit = 0, preview = 0, differ = 0;
            for (int y = 0; y < pictures[0].height; ++y)
                for (int x = 0; x < pictures[0].width; ++x) {
                    lit += pictures[0].lit(x, y);
                    preview += pictures[2].lit(x, y);
                    differ += pictures[0].lit(x, y) != pictures[2].lit(x, y);
                }
            EXPECT_GT(preview, 160 * 120 / 50) << c.archive << " frame " << frame;
            EXPECT_LE(differ, preview / 25) << c.archive << " frame " << frame << ": " << lit << " lit, " << preview
                                            << " in the preview";
        }
    }
    ASSERT_EQ(0, system(("rm -rf " + dir).c_str()));
}
#endif

// Hair and particle voxels the voxelizer wrote, traced through the stand-in
// host's segment lines and spheres.
TEST(ZkRenderScene, HairAndParticleVoxelsAreTraced) {
    const std::string path = testing::TempDir() + "zkrender_scene_" + std::to_string(::getpid()) + ".zkmesh";
    SceneSource scene;
    const SubdivideParams params{1, 20, 40, 100, 0, 0};
    ErrorChain written;
    ZkUtils::subdivideMeshToFile(written, &scene, path.c_str(), &params, nullptr, 0, 0, 0.0f);
    ASSERT_FALSE(written.isError()) << errorChainToString(written).cStr();

    DefMeshFile file;
    ASSERT_TRUE(file.open(path.c_str()));
    renderhost::VoxelGeometryFactory factory;
    file.setRenderContext(&factory);
    file.setCurrentFrame(0.0f);
    int hairHits = 0, hairRays = 0, particleHits = 0, particleRays = 0;
    for (int i = 0; i < file.getNumVoxels(); ++i) {
        const uint32_t flags = file.getVoxelFlags(i);
        if (!(flags & (VF_HAIR | VF_PARTICLES))) continue;
        MeshVoxel* v = file.getVoxel(i, nullptr);
        ASSERT_NE(nullptr, v);
        for (int motion : {RENDER_STATIC, RENDER_MOVING}) {
            ASSERT_GT(acquireRenderGeometry(v, nullptr, motion, 0.0f, 0.5f), 0);
            if (flags & VF_HAIR) {
                // A ray across the middle of every segment of every strand.
                const Vector* p = static_cast<const Vector*>(v->getChannel(CH_HAIR_VERTICES)->data);
                const MeshChannel* counts = v->getChannel(CH_HAIR_STRANDS);
                int first = 0;
                for (int s = 0; s < counts->numElements; ++s) {
                    const int n = static_cast<const int*>(counts->data)[s];
                    for (int k = first; k + 1 < first + n; ++k) {
                        const Vector mid = (p[k] + p[k + 1]) * 0.5f;
                        const Vector along = p[k + 1] - p[k];
                        Vector across = ZkUtils::cross(along, Vector(1, 0, 0));
                        if (ZkUtils::length(across) < 1e-6f) across = ZkUtils::cross(along, Vector(0, 1, 0));
                        across = across * (1.0f / ZkUtils::length(across));
                        RayRecord r;
                        for (int c = 0; c < 3; ++c) r.origin[c] = (&mid.x)[c] + 10.0 * (&across.x)[c];
                        r.direction[0] = -across.x, r.direction[1] = -across.y, r.direction[2] = -across.z;
                        ++hairRays;
                        if (intersectVoxelRay(v, &r, 0) && r.hitId == s && std::fabs(r.hitDistance - 10.0) < 0.1)
                            ++hairHits;
                    }
                    first += n;
                }
            } else {
                const Vector* p = static_cast<const Vector*>(v->getChannel(CH_PARTICLE_POSITIONS)->data);
                const MeshChannel* radii = v->getChannel(CH_PARTICLE_WIDTHS);
                for (int k = 0; k < radii->numElements; ++k) {
                    RayRecord r;
                    r.origin[0] = p[k].x, r.origin[1] = p[k].y, r.origin[2] = p[k].z + 50.0;
                    r.direction[2] = -1.0f;
                    ++particleRays;
                    const float radius = static_cast<const float*>(radii->data)[k];
                    if (intersectVoxelRay(v, &r, 0) && r.hitDistance <= 50.0 - radius + 1e-3) ++particleHits;
                }
            }
            releaseRenderGeometry(v);
        }
        file.releaseVoxel(v, nullptr);
    }
    file.close();

    // The whole scene drawn, still and moving, and with hair simplified for
    // the view: every run draws something.
    for (int variant = 0; variant < 3; ++variant) {
        RenderOptions o;
        o.width = 64;
        o.height = 48;
        o.time = variant == 1 ? 0.5f : 0.0f;
        o.viewLevels = variant == 2;
        o.direction = Vector(0, 0, -1);
        RenderResult r;
        std::string error;
        ASSERT_TRUE(renderMeshFile(path.c_str(), o, nullptr, r, error)) << error;
        int lit = 0;
        for (size_t i = 0; i < r.rgb.size(); ++i) lit += r.rgb[i] != 0;
        EXPECT_GT(lit, 100) << variant;
        EXPECT_EQ(0, r.leftOut);
    }
    std::remove(path.c_str());
    EXPECT_GT(hairRays, 0);
    EXPECT_EQ(hairRays, hairHits);
    EXPECT_GT(particleRays, 0);
    EXPECT_EQ(particleRays, particleHits);
}

// The top of every program: the body's exit code passes through, and an
// exception that reaches it (memory running out or any other) ends the
// program with exit 1, never 0.
TEST(ProgramTop, AnExceptionEndsTheProgramWithExit1) {
    const struct {
        int (*body)(int, char**);
        int code;
    } cases[] = {
        {[](int, char**) { return 3; }, 3},
        {[](int, char**) -> int { throw std::bad_alloc(); }, 1},
        {[](int, char**) -> int { throw ZkUtils::ExceptionMsg("[CharString] Could not allocate memory"); }, 1},
        {[](int, char**) -> int { throw std::runtime_error("broken"); }, 1},
        {[](int, char**) -> int { throw 42; }, 1},
    };
    char name[] = "zktop";
    char* argv[] = {name, nullptr};
    for (const auto& c : cases) EXPECT_EQ(zktools::runMain("zktop", c.body, 1, argv), c.code);
}

// Voxels are read in turn while others make their geometry: after a small
// voxel the reader reads a few ahead, after a large one it stops. A file of
// both draws every voxel, the same bytes on any number of threads. With 16
// threads several sleep at once for voxels that a turn left unread: one that
// is never woken would hang the program (the timeout ends it).
TEST_F(ZkRender, LargeAndSmallVoxelsDrawTheSameOnAnyThreadCount) {
    const std::string spot = std::string(ZK_TESTDATA_DIR) + "/meshes/spot.obj";
    ASSERT_EQ(0, access(spot.c_str(), R_OK)) << "missing test data " << spot;
    const std::string file = dir + "/mixed.zkmesh";
    const ProgramRun made = run(std::string("QT_QPA_PLATFORM=offscreen ") + ZKEXPORT_PATH +
                                " --batch --voxel-faces 1500 -o " + file + " " + spot);
    ASSERT_EQ(0, made.status) << made.output;
    {
        // Voxels on both sides of the read-ahead bound (64 KB of channels).
        DefMeshFile f;
        ASSERT_TRUE(f.open(file.c_str()));
        f.setCurrentFrame(0.0f);
        int small = 0, large = 0;
        for (int i = 0; i < f.getNumVoxels(); ++i) {
            if (f.getVoxelFlags(i) & VF_PREVIEW) continue;
            MeshVoxel* v = f.getVoxel(i, nullptr);
            ASSERT_TRUE(v);
            uint64_t bytes = 0;
            for (int c = 0; c < v->numChannels; ++c) bytes += v->channels[c].dataSize();
            ++(bytes < 64 * 1024 ? small : large);
            f.releaseVoxel(v, nullptr);
        }
        ASSERT_GE(small, 3);
        ASSERT_GE(large, 3);
    }
    std::vector<uint8_t> first;
    for (const char* threads : {"1", "2", "8", "16"}) {
        const std::string png = dir + "/mixed.png";
        const ProgramRun r = run(std::string("timeout -s KILL 120 ") + ZKRENDER_PATH + " " + file + " -o " + png +
                                 " --size 96x72 --quiet --threads " + threads);
        ASSERT_EQ(0, r.status) << threads << " threads (137: ended by the timeout)\n" << r.output;
        Image img;
        ASSERT_TRUE(readPng(png, img)) << threads;
        if (first.empty()) first = img.rgb;
        EXPECT_EQ(first, img.rgb) << threads << " threads";
    }
}

// Memory running out anywhere on the way (threads, voxels, grids, tracer)
// ends the program with exit 1 and a message, never with an abort.
TEST_F(ZkRender, MemoryRunningOutEndsWithAMessage) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's shadow memory needs more address space than the limits leave";
#else
    for (const char* limit : {"60000", "100000", "160000", "250000", "400000", "600000"}) {
        const ProgramRun r = run(std::string("ulimit -v ") + limit + "; " + ZKRENDER_PATH + " " + demo + " -o " + dir +
                                 "/m.png --size 640x480 --quiet --displace 0.05");
        // "out of memory" printed is a failed picture, never exit 0, unless
        // the picture was in place and only the summary was left out.
        const bool outOfMemory = r.output.find("out of memory") != std::string::npos &&
                                 r.output.find("summary is left out") == std::string::npos;
        EXPECT_EQ(r.status, outOfMemory ? 1 : 0) << limit << "\n" << r.output;
    }
#endif
}

// An Embree call that fails anywhere in a render (the first, one building a
// voxel's tracer, the last: the scene of voxels) ends it with out of memory
// or Embree's reason, never with a picture that lacks what it could not build;
// so does a setting Embree itself refuses, with Embree's own reason.
TEST_F(ZkRender, AFailedEmbreeCallEndsTheRender) {
    RenderOptions options;
    options.width = 40;
    options.height = 30;
    options.threads = 2;
    RenderResult clean;
    std::string error;
    renderhost::startFailingEmbreeCall(0, RTC_ERROR_NONE);
    embree_calls::resetMade();
    ASSERT_TRUE(renderMeshFile(demo.c_str(), options, nullptr, clean, error)) << error;
    const long calls = renderhost::stopFailingEmbreeCall();
    ASSERT_GT(calls, 1);
    EXPECT_EQ(embree_calls::made(), calls) << "calls made that the checks did not count";
    {
        RenderResult r;
        embree_calls::refuseSceneBuildQuality(true);
        EXPECT_FALSE(renderMeshFile(demo.c_str(), options, nullptr, r, error));
        embree_calls::refuseSceneBuildQuality(false);
        EXPECT_EQ("render host: Embree failed: invalid build quality", error);
    }
    for (const long n : {1L, calls / 2, calls})
        for (const RTCError e : {RTC_ERROR_OUT_OF_MEMORY, RTC_ERROR_UNKNOWN}) {
            RenderResult r;
            renderhost::startFailingEmbreeCall(n, e);
            EXPECT_FALSE(renderMeshFile(demo.c_str(), options, nullptr, r, error)) << "call " << n;
            renderhost::stopFailingEmbreeCall();
            EXPECT_EQ(e == RTC_ERROR_OUT_OF_MEMORY ? "out of memory" : "render host: Embree failed: unknown error",
                      error)
                << "call " << n << " of " << calls;
        }
}

// A copy of a proxy-mesh file whose first voxel's channel 0 claims `count`
// multiresolution levels, its level channels left as they are (readers do
// not compare checksums); false when the block does not read as expected.
bool claimLevels(const std::string& from, const std::string& to, int count) {
    std::string bytes = readFile(from);
    const size_t block = 19;  // the first voxel block follows the header
    uint32_t channels = 0;
    if (bytes.size() < block + 4) return false;
    std::memcpy(&channels, &bytes[block], 4);
    for (uint32_t i = 0; i < channels && block + 20 + 16 * size_t(i) <= bytes.size(); ++i) {
        char* header = &bytes[block + 4 + 16 * size_t(i)];
        uint16_t id = 0;
        uint32_t flags = 0;
        std::memcpy(&id, header + 8, 2);
        std::memcpy(&flags, header + 12, 4);
        if (id != CH_VERTICES) continue;
        flags = (flags & 0x03ffffffu) | uint32_t(count) << 26;
        std::memcpy(header + 12, &flags, 4);
        std::ofstream(to, std::ios::binary) << bytes;
        return true;
    }
    return false;
}

// A level the file does not have is drawn as its finest, and said once; the
// base level asked for (or one the file has) says nothing. What a voxel holds
// counts, not what its flags claim.
TEST_F(ZkRender, LevelsTheFileLacksAreNamed) {
    const std::string levels = dir + "/levels.zkmesh", claims = dir + "/claims.zkmesh";
    const ProgramRun made = run(std::string("QT_QPA_PLATFORM=offscreen ") + ZKEXPORT_PATH +
                                " --batch --levels 3 --lod-set -o " + levels);
    ASSERT_EQ(0, made.status) << made.output;
    ASSERT_TRUE(claimLevels(levels, claims, 5));
    const struct {
        std::string file, level;
        const char* note;  // null: none
    } cases[] = {
        {demo, "0", nullptr},
        {demo, "2", "the file has no multiresolution levels above 0"},
        {levels, "2", nullptr},
        {levels, "5", "level 5 asked, the file has 3 levels: drawing level 2"},
        {claims, "4", "level 4 asked, the file has 3 levels: drawing level 2"},
    };
    for (const auto& c : cases) {
        const ProgramRun r = run(std::string(ZKRENDER_PATH) + " " + c.file + " -o " + dir +
                                 "/l.png --size 32x24 --quiet --level " + c.level);
        EXPECT_EQ(0, r.status) << r.output;
        if (c.note) {
            EXPECT_NE(std::string::npos, r.output.find(c.note)) << c.level << "\n" << r.output;
            EXPECT_EQ(r.output.find("zkrender:"), r.output.rfind("zkrender:")) << "said once\n" << r.output;
        } else {
            EXPECT_EQ(std::string::npos, r.output.find("zkrender:")) << c.level << "\n" << r.output;
        }
    }
}

// The "multiresolution levels" line zkinfo prints for a file (the level
// count and the triangles each level shows), or the whole output when it has
// none.
std::string levelsLine(const std::string& path) {
    const ProgramRun r = run(std::string(ZKINFO_PATH) + " " + path);
    const size_t at = r.output.find("multiresolution levels:");
    if (r.status != 0 || at == std::string::npos) return r.output;
    return r.output.substr(at, r.output.find('\n', at) - at);
}

// The first `faces` faces of an OBJ file with the vertices they use, numbered
// anew: a patch of a real mesh.
std::string objPatch(const std::string& path, int faces) {
    std::ifstream in(path);
    std::vector<std::string> vertices;
    std::vector<std::vector<int>> kept;
    for (std::string line; std::getline(in, line) && int(kept.size()) < faces;) {
        if (line.rfind("v ", 0) == 0) vertices.push_back(line);
        if (line.rfind("f ", 0) != 0) continue;
        std::vector<int> corners;
        size_t pos = 1;
        while ((pos = line.find_first_not_of(' ', pos)) != std::string::npos) {
            corners.push_back(std::stoi(line.substr(pos)));
            pos = line.find(' ', pos);
        }
        kept.push_back(corners);
    }
    std::vector<int> renumbered(vertices.size() + 1, 0);
    std::string out;
    int next = 0;
    for (const auto& f : kept)
        for (int c : f)
            if (!renumbered[size_t(c)]) {
                renumbered[size_t(c)] = ++next;
                out += vertices[size_t(c) - 1] + "\n";
            }
    for (const auto& f : kept) {
        out += "f";
        for (int c : f) out += " " + std::to_string(renumbered[size_t(c)]);
        out += "\n";
    }
    return out;
}

// zkconvert carries the multiresolution levels of a proxy-mesh file, in one
// voxel and cut into many: every level shows as many triangles as in the
// source (zkinfo) and draws the same picture (zkrender --level), the preview's
// level triangle counts still match the file, and the written file passes
// the whole-file check.
TEST_F(ZkRender, ConvertedLevelsDrawAsTheirSource) {
    const std::string spot = std::string(ZK_TESTDATA_DIR) + "/meshes/spot.obj";
    ASSERT_EQ(0, access(spot.c_str(), R_OK)) << "missing test data " << spot;
    const struct {
        const char* name;
        std::string obj;
        int levels;
        const char* cut;  // a voxel limit that cuts the mesh into pieces
    } meshes[] = {
        {"cube", "v -1 -1 -1\nv 1 -1 -1\nv 1 1 -1\nv -1 1 -1\nv -1 -1 1\nv 1 -1 1\nv 1 1 1\nv -1 1 1\n"
                 "f 1 4 3 2\nf 5 6 7 8\nf 1 2 6 5\nf 2 3 7 6\nf 3 4 8 7\nf 4 1 5 8\n",
         3, "--voxel-faces 2"},
        {"spot", objPatch(spot, 200), 2, "--voxel-faces 30"},
    };
    for (const auto& m : meshes) {
        SCOPED_TRACE(m.name);
        const std::string obj = dir + "/" + m.name + ".obj", source = dir + "/" + m.name + ".zkmesh";
        std::ofstream(obj) << m.obj;
        const ProgramRun made = run(std::string("QT_QPA_PLATFORM=offscreen ") + ZKEXPORT_PATH +
                                    " --batch --levels 3 --lod-set -o " + source + " " + obj);
        ASSERT_EQ(0, made.status) << made.output;
        const std::string levels = levelsLine(source);
        ASSERT_EQ(0u, levels.find("multiresolution levels: " + std::to_string(m.levels) + " ")) << levels;

        for (const std::string& options : {std::string(), std::string(m.cut)}) {
            SCOPED_TRACE(options);
            const std::string out = dir + "/" + m.name + "_converted.zkmesh";
            const ProgramRun converted = run(std::string(ZKCONVERT_PATH) + " " + source + " " + out + " " + options);
            ASSERT_EQ(0, converted.status) << converted.output;
            EXPECT_EQ(options.empty(), converted.output.find("voxels: 1 mesh") != std::string::npos)
                << converted.output;
            EXPECT_EQ(levels, levelsLine(out));
            const ProgramRun checked = run(std::string(ZKINFO_PATH) + " --load-all " + out);
            EXPECT_EQ(0, checked.status) << checked.output;

            // The preview's level triangle counts are those the file shows.
            DefMeshFile file;
            ASSERT_TRUE(file.open(out.c_str()));
            MeshVoxel* preview = file.getPreviewVoxel();
            const MeshChannel* counts = preview ? preview->getChannel(CH_LEVEL_TRIANGLE_COUNTS) : nullptr;
            ASSERT_TRUE(counts && counts->data && counts->numElements == m.levels);
            std::string shown = "multiresolution levels: " + std::to_string(m.levels) +
                                " (triangles by level in frame 0:";
            for (int l = 0; l < m.levels; ++l)
                shown += (l ? ", " : " ") + std::to_string(static_cast<const int*>(counts->data)[l]);
            EXPECT_EQ(shown + ")", levels);
            file.releaseVoxel(preview, nullptr);

            for (int level = 0; level < m.levels; ++level) {
                std::string png[2];
                for (int k = 0; k < 2; ++k) {
                    const std::string path = dir + "/" + std::to_string(k) + ".png";
                    const ProgramRun r = run(std::string(ZKRENDER_PATH) + " " + (k ? out : source) + " -o " + path +
                                             " --size 96x72 --quiet --level " + std::to_string(level));
                    ASSERT_EQ(0, r.status) << r.output;
                    EXPECT_EQ(std::string::npos, r.output.find("zkrender:")) << r.output;
                    png[k] = readFile(path);
                }
                EXPECT_FALSE(png[0].empty());
                EXPECT_TRUE(png[0] == png[1]) << "level " << level << " draws another picture";
            }
        }
    }
}

int litPixels(const std::vector<uint8_t>& rgb) {
    int lit = 0;
    for (size_t i = 0; i + 2 < rgb.size(); i += 3) lit += rgb[i] || rgb[i + 1] || rgb[i + 2];
    return lit;
}

// Share of the lit pixels of `plain` that are lit in `other` too.
double coveredShare(const std::vector<uint8_t>& plain, const std::vector<uint8_t>& other) {
    int lit = 0, both = 0;
    for (size_t i = 0; i + 2 < plain.size() && i + 2 < other.size(); i += 3) {
        if (!(plain[i] || plain[i + 1] || plain[i + 2])) continue;
        ++lit;
        both += other[i] || other[i + 1] || other[i + 2];
    }
    return lit ? double(both) / lit : 1.0;
}

// A flat ground plane at z = 0: 40 x 40 quads, 0.037 apart.
void writeFlatGrid(const std::string& path) {
    std::ofstream out(path);
    const int n = 40;
    for (int j = 0; j <= n; ++j)
        for (int i = 0; i <= n; ++i) out << "v " << -0.73 + 0.037 * i << ' ' << -0.21 + 0.037 * j << " 0\n";
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) {
            const int a = j * (n + 1) + i + 1;
            out << "f " << a << ' ' << a + 1 << ' ' << a + n + 2 << ' ' << a + n + 1 << '\n';
        }
}

// Point-cloud levels chosen for the view draw what the meshes draw: on the
// shared meshes and a flat plane, at the default camera and with distances
// scaled up to 8 times, a picture with --view-levels covers the plain
// picture's pixels (at least 95% of them lit, and as many lit within 15%),
// and the disks of every level chosen are a few pixels wide at their own
// distance (at most 2 pixels at the voxel's centre times the scale, with
// room for disks nearer than the centre).
TEST(ZkRenderPointLevels, ViewLevelsCoverThePlainPictureWithDisksOfAFewPixels) {
    const std::string dir = testing::TempDir() + "zkrender_levels_" + std::to_string(::getpid());
    ASSERT_EQ(0, system(("mkdir -p " + dir).c_str()));
    writeFlatGrid(dir + "/plane.obj");
    int levelVoxels = 0;
    for (const char* mesh : {"spot", "suzanne", "stanford-bunny", "plane"}) {
        const bool flat = std::string(mesh) == "plane";
        const std::string obj = flat ? dir + "/plane.obj" : std::string(ZK_TESTDATA_DIR) + "/meshes/" + mesh + ".obj";
        ASSERT_EQ(0, access(obj.c_str(), R_OK)) << "missing test data " << obj;
        const std::string path = dir + "/" + mesh + ".zkmesh";
        const ProgramRun made = run(std::string("QT_QPA_PLATFORM=offscreen ") + ZKEXPORT_PATH +
                                    " --batch --point-clouds --point-size 0.01 -o " + path + " " + obj);
        ASSERT_EQ(0, made.status) << made.output;
        RenderOptions o;
        o.width = 480;
        o.height = 360;
        RenderResult plain;
        std::string error;
        ASSERT_TRUE(renderMeshFile(path.c_str(), o, nullptr, plain, error)) << error;
        const int covered = litPixels(plain.rgb);
        ASSERT_GT(covered, o.width * o.height / 20) << mesh;
        for (float scale : {1.0f, 2.0f, 4.0f, 8.0f}) {
            o.viewLevels = true;
            o.distanceScale = scale;
            RenderResult levels;
            ASSERT_TRUE(renderMeshFile(path.c_str(), o, nullptr, levels, error)) << error;
            EXPECT_NEAR(covered, litPixels(levels.rgb), 0.15 * covered) << mesh << " scale " << scale;
            EXPECT_GE(coveredShare(plain.rgb, levels.rgb), 0.95) << mesh << " scale " << scale;

            DefMeshFile file;
            ASSERT_TRUE(file.open(path.c_str()));
            file.setCurrentFrame(0.0f);
            ZkUtils::StaticBox box;
            file.getBBox(box);
            PinholeCamera cam;
            ASSERT_TRUE(PinholeCamera::frame(box, o.direction, o.width, o.height, cam));
            renderhost::CameraView view = cameraView(cam, o);
            file.computeVoxelDistances(&view);
            for (int i = 0; i < file.getNumVoxels(); ++i) {
                if (file.getVoxelFlags(i) & VF_PREVIEW) continue;
                MeshVoxel* v = file.getVoxelView(i, nullptr, &view);
                ASSERT_NE(nullptr, v);
                const MeshChannel* ch = v->useLevel ? v->getChannel(CH_POINT_LEVEL_DISKS + v->chosenLevel) : nullptr;
                levelVoxels += ch != nullptr;
                double widest = 0.0;
                for (int k = 0; ch && k < ch->numElements; ++k) {
                    const PointDisk& d = static_cast<const PointDisk*>(ch->data)[k];
                    const double e[3] = {d.centre.x - cam.eye[0], d.centre.y - cam.eye[1], d.centre.z - cam.eye[2]};
                    const double pixel = std::sqrt(e[0] * e[0] + e[1] * e[1] + e[2] * e[2]) * 2.0 * cam.tanHalfY / o.height;
                    widest = std::max(widest, 2.0 * d.radius / pixel);
                }
                EXPECT_LE(widest, 3.0 * scale) << mesh << " voxel " << i << " scale " << scale;
                file.releaseVoxel(v, nullptr);
            }
        }
    }
    EXPECT_GT(levelVoxels, 0);  // some voxel did draw a level
    ASSERT_EQ(0, system(("rm -rf " + dir).c_str()));
}

// A file written channel by channel: its voxels, their table boxes and kinds.
class WrittenFile : public fixtures::VectorSource {
public:
    void add(const testvoxel::VoxelChannels& c, uint32_t kind, const ZkUtils::StaticBox& box) {
        MeshVoxel* v = new MeshVoxel;
        c.into(*v);
        voxels.push_back(v);
        boxes.push_back(box);
        kinds.push_back(kind);
    }
};

std::vector<uint8_t> objectInfos(int voxelBegin, int voxelEnd, int previewBegin, int previewEnd) {
    ObjectInfoList list;
    ObjectInfo info(1, "thing");
    info.setVoxelRange(voxelBegin, voxelEnd);
    info.setPreviewFaceRange(previewBegin, previewEnd);
    list.add(info);
    list.setNumVoxels(4);
    int size = 0;
    list.serialize(nullptr, &size);
    std::vector<uint8_t> blob(size_t(size), 0);
    list.serialize(blob.data(), &size);
    return blob;
}

// The preview holds a square, strands without widths and particles; each is
// drawn, the strands as wide as those of their hair voxel, the particles as
// those of their particle voxel.
TEST(ZkRenderPreview, MeshesHairAndParticlesOfThePreviewAreDrawn) {
    const std::string path = testing::TempDir() + "zkrender_preview_" + std::to_string(::getpid()) + ".zkmesh";
    std::vector<Vector> strandPoints;
    std::vector<int> strandCounts;
    for (int s = 0; s < 8; ++s) {
        for (int k = 0; k < 6; ++k) strandPoints.push_back(Vector(-0.35f + 0.1f * s, -1.0f + 0.4f * k, 0.0f));
        strandCounts.push_back(6);
    }
    const std::vector<float> widths(strandPoints.size(), 0.04f);
    const std::vector<Vector> particles = {{1.5f, -0.5f, 0}, {1.5f, 0.5f, 0}};
    const std::vector<float> radii = {0.3f, 0.3f};
    const std::vector<Vector> square = {{-2, -1, 0}, {-1, -1, 0}, {-1, 1, 0}, {-2, 1, 0}};
    const std::vector<int> squareFaces = {0, 1, 2, 0, 2, 3};
    const ZkUtils::StaticBox box(Vector(-2, -1.2f, -0.5f), Vector(2, 1.2f, 0.5f));

    WrittenFile f;
    testvoxel::VoxelChannels mesh, hair, dust, preview;
    mesh.add(CH_VERTICES, square).add(CH_FACES, squareFaces, 3);
    hair.add(CH_HAIR_VERTICES, strandPoints).add(CH_HAIR_STRANDS, strandCounts).add(CH_HAIR_WIDTHS, widths);
    dust.add(CH_PARTICLE_POSITIONS, particles).add(CH_PARTICLE_WIDTHS, radii);
    preview.add(CH_VERTICES, square).add(CH_FACES, squareFaces, 3);
    preview.add(CH_HAIR_VERTICES, strandPoints).add(CH_HAIR_STRANDS, strandCounts);
    preview.add(CH_PARTICLE_POSITIONS, particles).add(CH_PARTICLE_WIDTHS, radii);
    // Each list one blob, the single element of its channel.
    const std::vector<uint8_t> lists[3] = {objectInfos(0, 1, 0, 2), objectInfos(1, 2, 0, 8), objectInfos(2, 3, 0, 2)};
    preview.add(CH_OBJECT_INFOS, lists[0], int(lists[0].size()));
    preview.add(CH_HAIR_OBJECT_INFOS, lists[1], int(lists[1].size()));
    preview.add(CH_PARTICLE_OBJECT_INFOS, lists[2], int(lists[2].size()));
    for (testvoxel::VoxelChannels* v : {&mesh, &hair, &dust, &preview}) v->asStored();
    f.add(mesh, VF_MESH, box);
    f.add(hair, VF_HAIR, box);
    f.add(dust, VF_PARTICLES, box);
    f.add(preview, VF_PREVIEW, box);
    ASSERT_TRUE(f.saveToFile(path.c_str()));

    RenderOptions o;
    o.width = 160;
    o.height = 120;
    o.direction = Vector(0, 0, -1);
    RenderResult plain, shown;
    std::string error;
    ASSERT_TRUE(renderMeshFile(path.c_str(), o, nullptr, plain, error)) << error;
    o.previewOnly = true;
    ASSERT_TRUE(renderMeshFile(path.c_str(), o, nullptr, shown, error)) << error;
    std::remove(path.c_str());
    // Lit pixels in the square's, the strands' and the particles' columns.
    auto columns = [&](const RenderResult& r) {
        std::array<int, 3> lit{0, 0, 0};
        for (int y = 0; y < r.height; ++y)
            for (int x = 0; x < r.width; ++x) {
                const uint8_t* p = &r.rgb[(size_t(y) * r.width + x) * 3];
                if (p[0] || p[1] || p[2]) ++lit[size_t(std::min(2, x * 3 / r.width))];
            }
        return lit;
    };
    const std::array<int, 3> a = columns(plain), b = columns(shown);
    for (int k = 0; k < 3; ++k) {
        EXPECT_GT(a[size_t(k)], 50) << k;
        EXPECT_NEAR(a[size_t(k)], b[size_t(k)], 0.05 * a[size_t(k)]) << k;
    }
}

// A frame that holds nothing to draw (its voxel holds no geometry) gives a
// black picture and says so; a frame with geometry says nothing of the
// kind.
TEST(ZkRenderNotes, AFrameThatHoldsNothingIsSaid) {
    const std::string base = testing::TempDir() + "zkrender_nothing_" + std::to_string(::getpid());
    const std::vector<Vector> square = {{-1, -1, 0}, {1, -1, 0}, {1, 1, 0}, {-1, 1, 0}};
    const std::vector<int> squareFaces = {0, 1, 2, 0, 2, 3};
    const ZkUtils::StaticBox box(Vector(-1, -1, -0.5f), Vector(1, 1, 0.5f));
    const struct {
        const char* what;
        bool nothing;
    } cases[] = {{"a voxel without geometry", true}, {"a square", false}};
    const std::string note = "frame 0 holds nothing to draw: the picture is black";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = base + ".zkmesh";
        WrittenFile f;
        testvoxel::VoxelChannels v;
        if (!c.nothing) v.add(CH_VERTICES, square).add(CH_FACES, squareFaces, 3);
        f.add(v.asStored(), VF_MESH, c.nothing ? ZkUtils::StaticBox() : box);
        ASSERT_TRUE(f.saveToFile(path.c_str()));
        RenderOptions o;
        o.width = 32;
        o.height = 24;
        RenderResult r;
        std::string error;
        ASSERT_TRUE(renderMeshFile(path.c_str(), o, nullptr, r, error)) << error;
        EXPECT_EQ(r.note, c.nothing ? note : "");
        EXPECT_EQ(litPixels(r.rgb) == 0, c.nothing);
        if (c.nothing) {
            // The program says it on stderr and writes the black picture.
            const ProgramRun p = run(std::string(ZKRENDER_PATH) + " " + path + " -o " + base + ".png --quiet");
            EXPECT_EQ(0, p.status) << p.output;
            EXPECT_TRUE(program_run::has(p, "zkrender: " + path + ": " + note + "\n")) << p.output;
        }
    }
    std::remove((base + ".zkmesh").c_str());
    std::remove((base + ".png").c_str());
}

// An OBJ file goes through zkexport first: zkinfo, zkconvert and zkrender
// say so after the reason when they cannot open one (its ending in any
// case), in their own words. Another file that is no proxy-mesh file, and a
// missing OBJ file, get no such hint.
TEST(ZkRenderNotes, AnObjFileIsSentToZkexport) {
    const std::string dir = testing::TempDir() + "zkrender_obj_" + std::to_string(::getpid());
    ASSERT_EQ(0, system(("mkdir -p " + dir).c_str()));
    for (const char* name : {"/mesh.obj", "/MESH.OBJ", "/mesh.txt"})
        std::ofstream(dir + name) << "v 0 0 0\nv 1 0 0\nv 1 1 0\nf 1 2 3\n";
    const std::string how = " directly: export it with zkexport first (zkexport MESH.obj -o FILE.zkmesh), then ";
    const struct {
        std::string command;  // the input follows
        std::string arguments;
        std::string hint;
    } programs[] = {
        {ZKINFO_PATH, "", "an OBJ file is not read" + how + "look into FILE.zkmesh"},
        {ZKCONVERT_PATH, " " + dir + "/out.zkmesh", "an OBJ file is not converted" + how + "convert FILE.zkmesh"},
        {ZKRENDER_PATH, " -o " + dir + "/out.png --quiet", "an OBJ file is not drawn" + how + "draw FILE.zkmesh"},
    };
    const struct {
        const char* name;
        bool exists, hinted;
    } inputs[] = {{"/mesh.obj", true, true}, {"/MESH.OBJ", true, true}, {"/mesh.txt", true, false},
                  {"/missing.obj", false, false}};
    for (const auto& p : programs)
        for (const auto& in : inputs) {
            const ProgramRun r = run(p.command + " " + dir + in.name + p.arguments);
            const std::string what = p.command + " " + in.name + "\n" + r.output;
            EXPECT_EQ(1, r.status) << what;
            EXPECT_EQ(in.hinted, program_run::has(r, " | " + p.hint + "\n")) << what;
            EXPECT_EQ(in.exists, program_run::has(r, "not a readable proxy-mesh file")) << what;
        }
    ASSERT_EQ(0, system(("rm -rf " + dir).c_str()));
}

// A voxel whose vertex lies far outside its table box (the checksums kept
// valid) is drawn displaced in bounded memory, where its geometry is; an
// honest far vertex (inside its box) draws too.
TEST(ZkRenderDamaged, AFarVertexOutsideItsBoxIsDisplacedInBoundedMemory) {
    const std::string base = testing::TempDir() + "zkrender_far_" + std::to_string(::getpid());
    std::vector<Vector> grid;
    std::vector<int> faces;
    const int n = 20;
    for (int j = 0; j <= n; ++j)
        for (int i = 0; i <= n; ++i) grid.push_back(Vector(float(i) / n, float(j) / n, 0.0f));
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) {
            const int a = j * (n + 1) + i;
            faces.insert(faces.end(), {a, a + 1, a + n + 2, a, a + n + 2, a + n + 1});
        }
    grid[size_t(n / 2 * (n + 1) + n / 2)] = Vector(1e6f, 0.5f, 0.0f);
    const struct {
        const char* name;
        ZkUtils::StaticBox box;
        bool drawsTheGrid;  // the honest box frames the far vertex: the grid is a speck
    } cases[] = {
        {"damaged", ZkUtils::StaticBox(Vector(0, 0, -0.1f), Vector(1, 1, 0.1f)), true},
        {"honest", ZkUtils::StaticBox(Vector(0, 0, -0.1f), Vector(1e6f, 1, 0.1f)), false},
    };
    for (const auto& c : cases) {
        const std::string path = base + c.name + ".zkmesh", png = base + c.name + ".png";
        WrittenFile f;
        testvoxel::VoxelChannels v;
        v.add(CH_VERTICES, grid).add(CH_FACES, faces, 3).asStored();
        f.add(v, VF_MESH, c.box);
        ASSERT_TRUE(f.saveToFile(path.c_str()));
#if defined(__SANITIZE_ADDRESS__)
        const std::string limit;  // the sanitizer's shadow memory needs more address space
#else
        const std::string limit = "ulimit -v 2000000; ";
#endif
        const ProgramRun r = run(limit + ZKRENDER_PATH + " " + path + " -o " + png +
                                 " --size 160x120 --quiet --displace 0.1 --direction 0,0,-1");
        EXPECT_EQ(0, r.status) << c.name << "\n" << r.output;
        Image img;
        EXPECT_TRUE(readPng(png, img)) << c.name;
        if (c.drawsTheGrid) {
            EXPECT_GT(litPixels(img.rgb), 160 * 120 / 4) << c.name;
        }
        std::remove(path.c_str());
        std::remove(png.c_str());
    }
}

// A voxel refused as it is read (a block that would read as empty, a kind
// the format does not define, channels that disagree with each other) fails
// the picture as it fails zkinfo --load-all and zkconvert: exit 1, the
// input, frame, voxel, object and the same reason named, an earlier picture
// kept; a damaged preview also fails a picture of the other voxels, whose
// colours it gives.
TEST(ZkRenderDamaged, VoxelsRefusedOnReadFailThePicture) {
    const std::string base = testing::TempDir() + "zkrender_empty_" + std::to_string(::getpid());
    const std::string in = base + ".zkmesh", png = base + ".png";
    int tried = 0;
    for (const damaged_scene::Damage& d : damaged_scene::damages()) {
        if (!damaged_scene::refusedOnRead(d)) continue;
        SCOPED_TRACE(d.what);
        ++tried;
        ASSERT_TRUE(damaged_scene::writeDamaged(in, d));
        {
            std::ofstream old(png, std::ios::binary);
            old << "an earlier picture";
        }
        // The preview, and a voxel flagged as one, are drawn in a picture of
        // the preview; the preview is read for the objects' colours in the
        // other pictures too.
        const bool preview = d.fileVoxel == damaged_scene::kFilePreview || (d.kind >= 0 && (d.kind & VF_PREVIEW));
        const bool colours = d.fileVoxel == damaged_scene::kFilePreview;
        for (const bool previewOnly : {true, false}) {
            if (!previewOnly && preview && !colours) continue;
            if (previewOnly && !preview) continue;
            const ProgramRun r = run(std::string(ZKRENDER_PATH) + " " + in + " -o " + png +
                                     " --frame 1 --size 80x60 --quiet" + (previewOnly ? " --preview" : ""));
            EXPECT_EQ(r.status, 1) << r.output;
            std::string place = in + ": frame 1 voxel " + std::to_string(d.fileVoxel);
            if (d.object) place += std::string(" (object \"") + d.object + "\")";
            place += " cannot be read: ";
            EXPECT_TRUE(program_run::has(r, place)) << "missing \"" << place << "\" in\n" << r.output;
            EXPECT_TRUE(program_run::has(r, d.reason)) << r.output;
            EXPECT_EQ(readFile(png), "an earlier picture");
        }
    }
    EXPECT_GT(tried, 0);
    std::remove(in.c_str());
    std::remove(png.c_str());
}

} // namespace

#endif
