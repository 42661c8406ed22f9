// The voxelizer end to end: a scene of its own (two meshes with map channels
// and a level, hair, particles and a preview, over two frames) written to a
// file and read back.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <filesystem>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <memory>
#include <string>
#include <vector>

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/threads/recording_progress.h"
#include "foundation/streams/stream.h"
#include "tests/failing_allocations.h"
#include "tests/meshfile/grid_meshes.h"
#include "tests/meshfile/scene_source.h"
#include "tests/meshfile/simplify_support.h"
#include "tests/address_space.h"
#include "tests/sanitized.h"
#include "tests/foundation/temp_dir.h"
#include "tests/own_device.h"
#include "tests/replaced_files.h"
#include "meshfile/format/meshfile_format.h"
#include "meshfile/format/objectinfo.h"
#include "meshfile/format/parallel_block_writer.h"
#include "meshfile/cutting/voxel_check.h"
#include "meshfile/cutting/voxelizer.h"
#include "meshfile/voxels/voxel_errors.h"

using ZkUtils::StaticBox;
using ZkUtils::Vector;

namespace {

struct ReadVoxel {
    VoxelTableEntry entry;
    std::unique_ptr<MeshVoxel> voxel;
};

// Every frame of the file, every voxel read back.
std::vector<std::vector<ReadVoxel>> readFile(const std::string& path)
{
    std::vector<std::vector<ReadVoxel>> frames;
    PFileStream in;
    EXPECT_EQ(in.openFile(path.c_str(), PFileStream::ACCESS_READ, PFileStream::SHARE_READ, 0), 0);
    VoxelTableList tables;
    ErrorChain err;
    EXPECT_TRUE(readMeshFileTables(&in, tables, &err)) << errorChainToString(err).cStr();
    uint64_t lastOffset = 0;
    for (int f = 0; f < tables.frames.count; ++f) {
        frames.emplace_back();
        const VoxelTable& t = *tables.frames.data[f];
        for (int i = 0; i < t.count; ++i) {
            ReadVoxel r;
            r.entry = t.data[i];
            EXPECT_GT(r.entry.offset, lastOffset) << "blocks follow each other in the order written";
            lastOffset = r.entry.offset;
            r.voxel.reset(new MeshVoxel);
            EXPECT_EQ(in.seek(int64_t(r.entry.offset)), 0);
            EXPECT_TRUE(r.voxel->readFromStream(&in, 0.0f, nullptr, nullptr, nullptr, &err))
                << errorChainToString(err).cStr();
            frames.back().push_back(std::move(r));
        }
    }
    in.close();
    return frames;
}

typedef std::array<float, 18> Corner3;  // three positions and three map-0 values

std::vector<Corner3> triangles(const MeshVoxel& v)
{
    const std::vector<float> p = grid::deindex(v, CH_FACES, CH_VERTICES);
    const std::vector<float> m = grid::deindex(v, CH_MAP_FACES, CH_MAP_VERTICES);
    EXPECT_EQ(p.size(), m.size());
    std::vector<Corner3> out(p.size() / 9);
    for (size_t t = 0; t < out.size(); ++t) {
        std::copy(p.begin() + long(9 * t), p.begin() + long(9 * t + 9), out[t].begin());
        std::copy(m.begin() + long(9 * t), m.begin() + long(9 * t + 9), out[t].begin() + 9);
    }
    return out;
}

struct Expectations {
    bool subdivide = true;
    bool merged = false;
    bool pointClouds = false;
    bool complete = true;  // every piece written (no cancel)
};

int count(const MeshVoxel& v, int id)
{
    const MeshChannel* ch = v.getChannel(id);
    return ch ? ch->numElements : 0;
}

// The object ranges of a list name runs of voxels of its kind that hold
// exactly the object's counts; the runs cover every voxel of the kind.
void expectObjectRanges(const std::vector<ReadVoxel>& frame, const ObjectInfoList& list, uint32_t kind,
                        int pointsId, int elementsId)
{
    int covered = 0;
    for (int o = 0; o < list.getNumObjects(); ++o) {
        const ObjectInfo info = list.get(o);
        SCOPED_TRACE(info.name.cStr());
        ASSERT_LE(info.voxelBegin, info.voxelEnd);
        ASSERT_LE(info.voxelEnd, int(frame.size()));
        int points = 0, elements = 0;
        for (int i = info.voxelBegin; i < info.voxelEnd; ++i) {
            EXPECT_EQ(frame[size_t(i)].entry.flags, kind);
            points += count(*frame[size_t(i)].voxel, pointsId);
            elements += count(*frame[size_t(i)].voxel, elementsId);
        }
        EXPECT_EQ(info.numVertices, points);
        EXPECT_EQ(info.numFaces, elements);
        covered += info.voxelEnd - info.voxelBegin;
    }
    int ofKind = 0;
    for (const ReadVoxel& r : frame) ofKind += r.entry.flags == kind;
    EXPECT_EQ(covered, ofKind);
    EXPECT_EQ(list.getNumVoxels(), int(frame.size()));
}

void expectDisksOnPieceMesh(const MeshVoxel& v)
{
    const MeshChannel* table = v.getChannel(CH_POINT_LEVELS);
    ASSERT_NE(table, nullptr);
    ASSERT_GT(table->numElements, 0);
    const Vector* p = static_cast<const Vector*>(v.getChannel(CH_VERTICES)->data);
    const int* f = static_cast<const int*>(v.getChannel(CH_FACES)->data);
    const int numFaces = count(v, CH_FACES);
    int disks = 0;
    for (int L = 0; L < table->numElements; ++L) {
        const MeshChannel* ch = v.getChannel(CH_POINT_LEVEL_DISKS + L);
        ASSERT_NE(ch, nullptr);
        disks += ch->numElements;
        EXPECT_EQ(count(v, CH_POINT_LEVEL_NORMALS + L), ch->numElements);
        const PointDisk* d = static_cast<const PointDisk*>(ch->data);
        for (int i = 0; i < ch->numElements; ++i) {
            const int t = d[i].triangle;
            ASSERT_GE(t, 0);
            ASSERT_LT(t, numFaces);
            const Vector a = p[f[3 * t]], b = p[f[3 * t + 1]], c = p[f[3 * t + 2]];
            const Vector n = cross(b - a, c - a);
            const float n2 = dot(n, n);
            const Vector x = d[i].centre;
            EXPECT_NEAR(dot(x - a, n) / std::sqrt(n2), 0.0f, 1e-4f);
            EXPECT_GE(dot(n, cross(b - x, c - x)) / n2, -1e-4f);
            EXPECT_GE(dot(n, cross(c - x, a - x)) / n2, -1e-4f);
            EXPECT_GE(dot(n, cross(a - x, b - x)) / n2, -1e-4f);
        }
    }
    EXPECT_GT(disks, 0);
}

void expectFile(const std::vector<std::vector<ReadVoxel>>& file, int frames, const Expectations& want)
{
    ASSERT_EQ(int(file.size()), frames);
    SceneSource scene;
    for (int f = 0; f < frames; ++f) {
        SCOPED_TRACE("frame " + std::to_string(f));
        scene.frame = f;
        const std::vector<ReadVoxel>& frame = file[size_t(f)];
        ASSERT_GE(frame.size(), 5u);
        const ReadVoxel& preview = frame.back();
        EXPECT_EQ(preview.entry.flags, uint32_t(VF_PREVIEW));

        // Pieces in the source's order of kinds, the preview last.
        std::vector<uint32_t> kinds;
        for (size_t i = 0; i + 1 < frame.size(); ++i)
            if (kinds.empty() || kinds.back() != frame[i].entry.flags) kinds.push_back(frame[i].entry.flags);
        EXPECT_EQ(kinds, (std::vector<uint32_t>{VF_MESH, VF_HAIR, VF_PARTICLES}));

        // Every source triangle exactly once across the mesh pieces, with
        // its map values; each piece inside its box.
        std::vector<Corner3> got;
        for (const ReadVoxel& r : frame) {
            StaticBox b = grid::boxOf(*r.voxel, r.entry.flags == VF_HAIR        ? CH_HAIR_VERTICES
                                                : r.entry.flags == VF_PARTICLES ? CH_PARTICLE_POSITIONS
                                                                                : CH_VERTICES);
            EXPECT_GE(b.pmin.x, r.entry.box.pmin.x);
            EXPECT_GE(b.pmin.y, r.entry.box.pmin.y);
            EXPECT_GE(b.pmin.z, r.entry.box.pmin.z);
            EXPECT_LE(b.pmax.x, r.entry.box.pmax.x);
            EXPECT_LE(b.pmax.y, r.entry.box.pmax.y);
            EXPECT_LE(b.pmax.z, r.entry.box.pmax.z);
            if (r.entry.flags != VF_MESH) {
                EXPECT_EQ(r.voxel->getChannel(CH_POINT_LEVELS), nullptr);
                continue;
            }
            const std::vector<Corner3> t = triangles(*r.voxel);
            got.insert(got.end(), t.begin(), t.end());
            if (want.subdivide) {
                EXPECT_LE(count(*r.voxel, CH_FACES), 20);
            }
            if (r.voxel->getChannel(30065)) {
                EXPECT_EQ(count(*r.voxel, 30065), 4 * count(*r.voxel, CH_FACES));
            }
            if (want.pointClouds)
                expectDisksOnPieceMesh(*r.voxel);
            else
                EXPECT_EQ(r.voxel->getChannel(CH_POINT_LEVELS), nullptr);
        }
        if (want.complete) {
            std::vector<Corner3> source;
            for (int i : {kMeshA, kMeshB}) {
                MeshVoxel v;
                scene.build(v, i);
                const std::vector<Corner3> t = triangles(v);
                source.insert(source.end(), t.begin(), t.end());
            }
            ASSERT_EQ(got.size(), size_t(kFacesA + kFacesB));
            std::sort(source.begin(), source.end());
            std::sort(got.begin(), got.end());
            EXPECT_EQ(got, source);
        }

        // The preview's object infos.
        ObjectInfoList meshes, hair, particles;
        ASSERT_EQ(readObjectInfosFromChannel(preview.voxel.get(), &meshes, CH_OBJECT_INFOS), 1);
        ASSERT_EQ(readObjectInfosFromChannel(preview.voxel.get(), &hair, CH_HAIR_OBJECT_INFOS), 1);
        ASSERT_EQ(readObjectInfosFromChannel(preview.voxel.get(), &particles, CH_PARTICLE_OBJECT_INFOS), 1);
        if (!want.subdivide) {
            const std::vector<uint8_t> blob = grid::bytesOf(*preview.voxel, CH_OBJECT_INFOS);
            EXPECT_EQ(blob, scene.meshInfos) << "copying leaves the object infos alone";
            continue;
        }
        expectObjectRanges(frame, meshes, VF_MESH, CH_VERTICES, CH_FACES);
        expectObjectRanges(frame, hair, VF_HAIR, CH_HAIR_VERTICES, CH_HAIR_STRANDS);
        expectObjectRanges(frame, particles, VF_PARTICLES, CH_PARTICLE_POSITIONS, CH_PARTICLE_POSITIONS);
        if (want.merged) {
            ASSERT_EQ(meshes.getNumObjects(), 1);
            EXPECT_STREQ(meshes.get(0).name.cStr(), "merged_objects");
            EXPECT_EQ(meshes.get(0).previewFaceEnd, 8);
        } else {
            ASSERT_EQ(meshes.getNumObjects(), 2);
            EXPECT_STREQ(meshes.get(0).name.cStr(), "meshA");
            EXPECT_STREQ(meshes.get(1).name.cStr(), "meshB");
            EXPECT_EQ(meshes.get(1).previewFaceBegin, 4);
            EXPECT_EQ(meshes.get(0).voxelBegin, 0);
            EXPECT_EQ(meshes.get(1).voxelBegin, meshes.get(0).voxelEnd);
            if (want.complete) {
                EXPECT_EQ(meshes.get(0).numFaces, kFacesA);
                EXPECT_EQ(meshes.get(1).numFaces, kFacesB);
            }
        }
        if (want.complete) {
            EXPECT_EQ(hair.get(0).numFaces, kStrands);
            EXPECT_EQ(hair.get(0).numVertices, kStrands * kHairPoints);
            EXPECT_EQ(particles.get(0).numFaces, kParticleCount);
        }
    }
}

std::string tempPath(const char* name)
{
    return testing::TempDir() + "voxelizer_" + name + "_" + std::to_string(::getpid()) + ".zkmesh";
}

bool hasText(const ZkUtils::RecordingProgress& p, const std::string& prefix)
{
    for (const auto& m : p.messages)
        if (m.text.compare(0, prefix.size(), prefix) == 0) return true;
    return false;
}

TEST(Voxelizer, WritesEveryPieceAndThePreviewLast)
{
    const struct {
        const char* what;
        SubdivideParams params;
        int pointClouds;
        int frames;
    } cases[] = {
        {"cut", {1, 20, 40, 100, 0, 0}, 0, 2},
        {"cut with point clouds", {1, 20, 40, 100, 0, 0}, 1, 2},
        {"merged", {1, 20, 40, 100, 1, 0}, 0, 2},
        {"copied", {0, 20, 40, 100, 0, 0}, 0, 2},
        {"single frame", {1, 20, 40, 100, 0, 1}, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = tempPath("all");
        SceneSource scene;
        ZkUtils::RecordingProgress progress;
        ErrorChain result;
        ZkUtils::subdivideMeshToFile(result, &scene, path.c_str(), &c.params, &progress, 0, c.pointClouds, 0.4f);
        ASSERT_FALSE(result.isError()) << errorChainToString(result).cStr();
        EXPECT_TRUE(hasText(progress, "Mesh successfully subdivided to file \"" + path + "\""));
        EXPECT_EQ(scene.outstanding, 0) << "every voxel is given back";
        EXPECT_EQ(scene.setFrameCalls, c.params.singleFrame ? 0 : 2);
        EXPECT_EQ(progress.startCount, progress.endCount);
        Expectations want;
        want.subdivide = c.params.subdivide != 0;
        want.merged = c.params.mergeVoxels != 0;
        want.pointClouds = c.pointClouds != 0;
        expectFile(readFile(path), c.frames, want);
        std::remove(path.c_str());
    }
}

TEST(Voxelizer, CancelKeepsAValidFileThatCountsWhatItHolds)
{
    const std::string path = tempPath("cancel");
    SceneSource scene;
    ZkUtils::RecordingProgress progress;
    progress.cancelAfterPolls = 3;
    const SubdivideParams params = {1, 20, 40, 100, 0, 0};
    ErrorChain result;
    ZkUtils::subdivideMeshToFile(result, &scene, path.c_str(), &params, &progress, 0, 0, 1.0f);
    ASSERT_FALSE(result.isError()) << errorChainToString(result).cStr();
    EXPECT_EQ(scene.outstanding, 0);

    const auto file = readFile(path);
    Expectations want;
    want.complete = false;
    expectFile(file, 2, want);
    // Mesh A stopped after its fourth piece; later voxels after their first.
    ObjectInfoList meshes;
    readObjectInfosFromChannel(file[0].back().voxel.get(), &meshes, CH_OBJECT_INFOS);
    EXPECT_EQ(meshes.get(0).voxelEnd - meshes.get(0).voxelBegin, 4);
    EXPECT_EQ(meshes.get(1).voxelEnd - meshes.get(1).voxelBegin, 1);
    EXPECT_LT(meshes.get(0).numFaces, kFacesA);
    EXPECT_EQ(int(file[0].size()), 4 + 1 + 1 + 1 + 1);
    EXPECT_EQ(int(file[1].size()), 1 + 1 + 1 + 1 + 1);
    std::remove(path.c_str());
}

// A file that cannot be made, and one that is not a file (a device, a pipe,
// also through a link): refused before anything opens it, so a pipe nobody
// reads cannot hold the write up.
TEST(Voxelizer, AFailingFileIsAnErrorNotASuccess)
{
    const std::string fifo = testing::TempDir() + "voxelizer_fifo", link = testing::TempDir() + "voxelizer_fifo_link";
    ::unlink(fifo.c_str());
    ::unlink(link.c_str());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(::symlink(fifo.c_str(), link.c_str()), 0);
    const std::string own = makeTestFolder("voxelizer_devices");
    ASSERT_FALSE(own.empty());
    const own_device::Device device = own_device::make(own, "full", "/dev/full");
    if (device.path.empty()) GTEST_SKIP() << device.why;
    const std::string socket = own + "/socket";
    ASSERT_TRUE(own_device::makeSocket(own, "socket"));
    const std::string deviceReason = "not a regular file (" + device.kind + ")";
    const struct {
        const char* what;
        std::string path;
        const char* message;
        std::string reason;  // the system's, or the refusal's, somewhere in the chain's text
    } cases[] = {
        {"device", device.path, "Cannot create file \"", deviceReason},
        {"pipe", fifo, "Cannot create file \"", "not a regular file (a pipe)"},
        {"link to a pipe", link, "Cannot create file \"", "not a regular file (a pipe)"},
        {"socket", socket, "Cannot create file \"", "not a regular file (a socket)"},
        {"missing folder", testing::TempDir() + "no_such_folder_voxelizer/x.zkmesh", "Cannot create file \"",
         "No such file or directory"},
        {"folder", testing::TempDir(), "Cannot create file \"", "Is a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SceneSource scene;
        ZkUtils::RecordingProgress progress;
        const SubdivideParams params = {1, 20, 40, 100, 0, 0};
        ErrorChain result;
        ZkUtils::subdivideMeshToFile(result, &scene, c.path.c_str(), &params, &progress, 0, 1, 1.0f);
        ASSERT_TRUE(result.isError());
        const ErrorRecord* rec = result.newest();
        EXPECT_STREQ(rec->source, "ZkUtils::subdivideMeshToFile");
        EXPECT_NE(std::string(rec->text).find(c.path), std::string::npos) << rec->text;
        if (c.message) {
            EXPECT_EQ(std::string(rec->text).rfind(c.message, 0), 0u) << rec->text;
        }
        EXPECT_NE(rec->code, 0);
        const std::string text = errorChainToString(result).cStr();
        EXPECT_NE(text.find(c.reason), std::string::npos) << text;
        EXPECT_FALSE(hasText(progress, "Mesh successfully"));
        EXPECT_EQ(scene.outstanding, 0);
    }
    ::unlink(link.c_str());
    ::unlink(fifo.c_str());
    ::unlink(device.path.c_str());
    ::unlink(socket.c_str());
    ::rmdir(own.c_str());
}

using replaced_files::temporaryFiles;

TEST(Voxelizer, AFailedWriteLeavesTheOldFileAsItWas)
{
    // Sources whose export fails part-way: a voxel that cannot be written
    // (named as the source names it), and positions that are not finite
    // numbers (in the vertices and in a box made of them).
    struct Case {
        const char* what;
        void (*spoil)(MeshVoxel&);
        const char* message;
        bool cut;  // also when cut into pieces (a cut leaves out a voxel without vertices)
    };
    const Case cases[] = {
        {"unwritable voxel", [](MeshVoxel& v) { v.getChannel(CH_VERTICES)->freeData(); },
         "Could not write voxel 1 of frame 0 to file", false},
        {"infinite vertex",
         [](MeshVoxel& v) { static_cast<ZkUtils::Vector*>(v.getChannel(CH_VERTICES)->data)[3].y = INFINITY; },
         "that is not finite", true},
        {"not-a-number vertex",
         [](MeshVoxel& v) { static_cast<ZkUtils::Vector*>(v.getChannel(CH_VERTICES)->data)[0].x = NAN; },
         "that is not finite", true},
    };
    const std::string folder = testing::TempDir() + "voxelizer_replace_" + std::to_string(::getpid());
    std::filesystem::create_directories(folder);
    const std::string path = folder + "/old.zkmesh";
    const std::string old = std::string("old content\0\1\2", 15);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const int subdivide : {0, 1}) {
            if (subdivide && !c.cut) continue;
            if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
                std::fwrite(old.data(), 1, old.size(), f);
                std::fclose(f);
            }
            grid::VoxelListSource source;
            grid::buildGrid(*source.add(VF_MESH), grid::GridSpec());
            MeshVoxel* broken = source.add(VF_MESH);
            grid::buildGrid(*broken, grid::GridSpec());
            c.spoil(*broken);
            const SubdivideParams params = {subdivide, 20, 40, 100, 0, 0};
            ErrorChain result;
            ZkUtils::subdivideMeshToFile(result, &source, path.c_str(), &params, nullptr, 0, 0, 1.0f);
            ASSERT_TRUE(result.isError());
            const std::string text = errorChainToString(result).cStr();
            EXPECT_NE(text.find(c.message), std::string::npos) << text;
            EXPECT_EQ(replaced_files::readBytes(path), old);
            EXPECT_EQ(temporaryFiles(folder), 0);
        }
    }

    // A good export replaces the file in one step, with a new file's
    // permissions, and through a symbolic link replaces the file it names.
    grid::VoxelListSource good;
    grid::buildGrid(*good.add(VF_MESH), grid::GridSpec());
    const SubdivideParams params = {1, 20, 40, 100, 0, 0};
    chmod(path.c_str(), 0600);
    const std::string link = folder + "/link.zkmesh";
    ASSERT_EQ(symlink("old.zkmesh", link.c_str()), 0);
    for (const std::string& target : {path, link}) {
        ErrorChain result;
        ZkUtils::subdivideMeshToFile(result, &good, target.c_str(), &params, nullptr, 0, 0, 1.0f);
        ASSERT_FALSE(result.isError()) << errorChainToString(result).cStr();
        EXPECT_NE(replaced_files::readBytes(path), old);
        EXPECT_EQ(replaced_files::readBytes(path).compare(0, 7, std::string("zkmesh\0", 7)), 0);
        EXPECT_EQ(temporaryFiles(folder), 0);
    }
    struct stat st;
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    const mode_t mask = umask(0);
    umask(mask);
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
    std::filesystem::remove_all(folder);
}

// A check of the complete file runs before it replaces the old one: one
// that fails leaves the old file as it was and no temporary file; one that
// passes saw the whole new file, which then replaces the old one.
TEST(Voxelizer, ACheckOfTheWrittenFileRunsBeforeItReplacesTheOldOne)
{
    const std::string folder = testing::TempDir() + "voxelizer_check_" + std::to_string(::getpid());
    std::filesystem::create_directories(folder);
    const std::string path = folder + "/old.zkmesh";
    grid::VoxelListSource source;
    grid::buildGrid(*source.add(VF_MESH), grid::GridSpec());
    const SubdivideParams params = {1, 20, 40, 100, 0, 0};
    for (const bool pass : {false, true}) {
        SCOPED_TRACE(pass);
        if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
            std::fputs("old", f);
            std::fclose(f);
        }
        std::string seen;
        const ZkUtils::WrittenFileCheck check = [&](const char* written, ErrorChain& why) {
            seen = replaced_files::readBytes(written);
            if (!pass) makeError(why, "test", 1, "the check failed");
            return pass;
        };
        ErrorChain result;
        ZkUtils::subdivideMeshToFile(result, &source, path.c_str(), &params, nullptr, 0, 0, 1.0f, 1, check);
        EXPECT_EQ(seen.compare(0, 7, std::string("zkmesh\0", 7)), 0);
        EXPECT_EQ(result.isError(), !pass);
        const std::string text = result.isError() ? errorChainToString(result).cStr() : "";
        EXPECT_EQ(text.find("the check failed") != std::string::npos, !pass) << text;
        EXPECT_EQ(replaced_files::readBytes(path), pass ? seen : std::string("old"));
        EXPECT_EQ(temporaryFiles(folder), 0);
    }
    std::filesystem::remove_all(folder);
}

// A batch of files: each waits under its temporary name, the old files
// untouched, until commit replaces them all; a failed write in between keeps
// its own old file; a batch dropped without commit replaces nothing and
// leaves no temporary file.
TEST(Voxelizer, ABatchReplacesItsFilesOnlyAtCommit)
{
    const std::string folder = testing::TempDir() + "voxelizer_batch_" + std::to_string(::getpid());
    std::filesystem::create_directories(folder);
    const std::string names[3] = {folder + "/a.zkmesh", folder + "/b.zkmesh", folder + "/c.zkmesh"};
    grid::VoxelListSource good, broken;
    grid::buildGrid(*good.add(VF_MESH), grid::GridSpec());
    grid::buildGrid(*broken.add(VF_MESH), grid::GridSpec());
    MeshVoxel* spoilt = broken.add(VF_MESH);
    grid::buildGrid(*spoilt, grid::GridSpec());
    static_cast<ZkUtils::Vector*>(spoilt->getChannel(CH_VERTICES)->data)[0].x = NAN;
    const SubdivideParams params = {1, 20, 40, 100, 0, 0};
    for (const bool commit : {false, true}) {
        SCOPED_TRACE(commit);
        for (const std::string& n : names)
            if (std::FILE* f = std::fopen(n.c_str(), "wb")) {
                std::fputs("old", f);
                std::fclose(f);
            }
        {
            ZkUtils::VoxelFileBatch batch(2);
            for (int i = 0; i < 3; ++i) {
                ErrorChain result;
                batch.write(result, i == 1 ? &broken : &good, names[i].c_str(), &params, nullptr, 0, 0, 1.0f);
                EXPECT_EQ(result.isError(), i == 1);
            }
            for (const std::string& n : names) EXPECT_EQ(replaced_files::readBytes(n), "old");
            EXPECT_EQ(temporaryFiles(folder), 2);
            if (commit) {
                ErrorChain result;
                EXPECT_FALSE(batch.commit(result).isError()) << errorChainToString(result).cStr();
            }
        }
        EXPECT_EQ(temporaryFiles(folder), 0);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(replaced_files::readBytes(names[i]).compare(0, 7, std::string("zkmesh\0", 7)) == 0,
                      commit && i != 1)
                << names[i];
    }
    std::filesystem::remove_all(folder);
}

using replaced_files::openDescriptors;

// Many more files than are waited for at once, over old ones, in three
// folders, with few descriptors left to the process. Committed, each has the
// bytes that writing it alone gives, and nothing is left open or behind. When
// two of them cannot be made durable, the error names the first of them in
// the order written, and no file is replaced.
TEST(Voxelizer, ABatchOfManyFilesIsMadeDurableAndReplacedInOneCommit)
{
    const std::string top = testing::TempDir() + "voxelizer_many_" + std::to_string(::getpid());
    const std::string folders[3] = {top + "/a", top + "/b", top + "/c"};
    for (const std::string& f : folders) std::filesystem::create_directories(f);
    const int kFiles = 300, kInB = 12, kInC = 250;
    std::vector<std::string> names;
    for (int i = 0; i < kFiles; ++i)
        names.push_back(i == kInB ? folders[1] + "/x.zkmesh"
                                  : i == kInC ? folders[2] + "/y.zkmesh" : folders[0] + "/" + std::to_string(i) + ".zkmesh");
    grid::VoxelListSource source;
    grid::buildGrid(*source.add(VF_MESH), grid::GridSpec());
    const SubdivideParams params = {1, 20, 40, 100, 0, 0};
    const std::string alone = top + "/alone.zkmesh";
    ErrorChain written;
    ASSERT_FALSE(ZkUtils::subdivideMeshToFile(written, &source, alone.c_str(), &params, nullptr, 0, 0, 1.0f, 2).isError());
    const std::string expected = replaced_files::readBytes(alone);
    for (const bool syncsFail : {true, false}) {
        SCOPED_TRACE(syncsFail);
        for (const std::string& n : names) ASSERT_TRUE(replaced_files::writeBytes(n, "old"));
        const int before = openDescriptors();
        rlimit limit;
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
        const rlimit few = {rlim_t(before + 150), limit.rlim_max};
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &few), 0);
        ErrorChain result;
        {
            ZkUtils::VoxelFileBatch batch(2);
            for (const std::string& n : names) {
                ErrorChain one;
                ASSERT_FALSE(batch.write(one, &source, n.c_str(), &params, nullptr, 0, 0, 1.0f).isError());
            }
            // The only temporary files in b and c: gone, they cannot be synchronised.
            if (syncsFail)
                for (const std::string& f : {folders[1], folders[2]})
                    for (const auto& entry : std::filesystem::directory_iterator(f))
                        if (entry.path().filename().string().rfind(".zktmp-", 0) == 0) std::filesystem::remove(entry);
            batch.commit(result);
        }
        setrlimit(RLIMIT_NOFILE, &limit);
        const std::string text = errorChainToString(result).cStr();
        if (syncsFail)
            EXPECT_NE(text.find("Could not write file \"" + names[kInB] + "\" through to its device"),
                      std::string::npos) << text;
        else
            EXPECT_FALSE(result.isError()) << text;
        for (const std::string& n : names) EXPECT_EQ(replaced_files::readBytes(n), syncsFail ? "old" : expected) << n;
        for (const std::string& f : folders) EXPECT_EQ(temporaryFiles(f), 0) << f;
        EXPECT_EQ(openDescriptors(), before);
    }
    std::filesystem::remove_all(top);
}

TEST(Voxelizer, AVoxelThatCannotBeWrittenIsAnError)
{
    // A channel that claims elements without data cannot be written.
    grid::VoxelListSource source;
    grid::buildGrid(*source.add(VF_MESH), grid::GridSpec());
    MeshVoxel* broken = source.add(VF_MESH);
    grid::buildGrid(*broken, grid::GridSpec());
    broken->getChannel(CH_VERTICES)->freeData();
    const std::string path = tempPath("broken");
    const SubdivideParams params = {0, 20, 40, 100, 0, 0};
    ZkUtils::RecordingProgress progress;
    ErrorChain result;
    ZkUtils::subdivideMeshToFile(result, &source, path.c_str(), &params, &progress, 0, 0, 1.0f);
    ASSERT_TRUE(result.isError());
    EXPECT_STREQ(result.newest()->source, "ZkUtils::subdivideMeshToFile");
    EXPECT_NE(std::string(result.newest()->text).find("Could not write"), std::string::npos);
    EXPECT_NE(result.newest()->next, nullptr) << "the cause is kept";
    EXPECT_FALSE(hasText(progress, "Mesh successfully"));
    EXPECT_EQ(source.gets, source.releases);
    std::remove(path.c_str());

    // The whole-file check refuses the uncut voxel as the write does, with the
    // block writer's reason; its sound neighbour passes.
    StaticBox box;
    source.getVoxelBBox(box, 1);
    for (const uint32_t uncut : {uint32_t(VF_PREVIEW), uint32_t(0)}) {
        ErrorChain why = ZkUtils::checkVoxelForWriting(broken, box, uncut);
        ASSERT_TRUE(why.isError());
        const std::string written = errorChainToString(result).cStr(), checked = errorChainToString(why).cStr();
        EXPECT_NE(written.find(" | " + checked), std::string::npos) << written << "\n" << checked;
        source.getVoxelBBox(box, 0);
        EXPECT_FALSE(ZkUtils::checkVoxelForWriting(source.voxels[0], box, uncut).isError());
        source.getVoxelBBox(box, 1);
    }
}

// A voxel of a kind the format does not define is neither cut nor left out:
// the write fails, naming the voxel and its kind, and leaves nothing behind.
TEST(Voxelizer, AVoxelOfAKindTheFormatDoesNotDefineFailsTheWrite)
{
    for (const uint32_t kind : {0u, 8u, 32u}) {
        SCOPED_TRACE(kind);
        grid::VoxelListSource source;
        grid::buildGrid(*source.add(VF_MESH), grid::GridSpec());
        grid::buildGrid(*source.add(kind), grid::GridSpec());
        const std::string path = tempPath("kind");
        const SubdivideParams params = {1, 20, 40, 100, 0, 0};
        ErrorChain result;
        ZkUtils::subdivideMeshToFile(result, &source, path.c_str(), &params, nullptr, 0, 0, 1.0f);
        ASSERT_TRUE(result.isError());
        EXPECT_EQ(std::string(errorChainToString(result).cStr()),
                  "[ZkUtils::subdivideMeshToFile] Cannot write voxel 1 of frame 0 | [ZkUtils::checkVoxelChannels] its "
                  "table entry gives it kind " + std::to_string(kind) +
                      ", which the format does not define (1 mesh, 2 preview, 4 hair, 16 particles)");
        EXPECT_FALSE(std::filesystem::exists(path));
        EXPECT_EQ(source.gets, source.releases);
    }
}

// A voxel whose elements the cut cannot all place in pieces fails the write
// with the cut's reason, or, where the cut gives none, with what its pieces
// hold; alike on one thread and on several. Nothing is left behind.
TEST(Voxelizer, AVoxelItsCutCannotWriteWholeFailsTheWrite)
{
    const struct {
        const char* what;
        void (*spoil)(MeshVoxel&);
        const char* text;
    } cases[] = {
        {"an index past the vertices", [](MeshVoxel& v) { static_cast<int*>(v.getChannel(CH_FACES)->data)[7] = 25; },
         "Cannot write voxel 1 of frame 0 | [ZkUtils::VoxelSubdivider] triangle 2 has vertex index 25, outside the "
         "25 vertices"},
        {"triangles whose flags claim a level", [](MeshVoxel& v) { v.getChannel(CH_FACES)->flags |= 1u << 26; },
         "Cannot write voxel 1 of frame 0 | [ZkUtils::VoxelSubdivider] the 32 triangles cannot be cut (channel 1 "
         "claims level 1 in its flags)"},
        {"level triangles whose vertices belong to another channel",
         [](MeshVoxel& v) { v.getChannel(CH_LEVEL_BASE + 1)->depId = CH_FACES; },
         "Cannot write voxel 1 of frame 0 | [ZkUtils::VoxelSubdivider] the 128 triangles of level 1 cannot be cut "
         "(no vertex channel depends on channel 30065)"},
        {"level triangles claiming another level",
         [](MeshVoxel& v) { v.getChannel(CH_LEVEL_BASE + 65)->flags ^= 3u << 26; },
         "Cannot write voxel 1 of frame 0 | [ZkUtils::VoxelSubdivider] the 128 triangles of level 1 cannot be cut "
         "(channel 30065 claims level 2 in its flags)"},
    };
    grid::GridSpec withLevel;  // the voxel spoiled has a level (four triangles to each)
    withLevel.level = true;
    for (const auto& c : cases) {
        for (const int threads : {1, 4}) {
            SCOPED_TRACE(std::string(c.what) + ", threads " + std::to_string(threads));
            grid::VoxelListSource source;
            grid::buildGrid(*source.add(VF_MESH), grid::GridSpec());
            MeshVoxel* broken = source.add(VF_MESH);
            grid::buildGrid(*broken, withLevel);
            c.spoil(*broken);
            const std::string path = tempPath("uncut");
            const SubdivideParams params = {1, 20, 40, 100, 0, 0};
            ErrorChain result;
            ZkUtils::subdivideMeshToFile(result, &source, path.c_str(), &params, nullptr, 0, 0, 1.0f, threads);
            ASSERT_TRUE(result.isError());
            EXPECT_STREQ(errorChainToString(result).cStr(), (std::string("[ZkUtils::subdivideMeshToFile] ") + c.text).c_str());
            EXPECT_FALSE(std::filesystem::exists(path));
            EXPECT_EQ(source.gets, source.releases);
        }
    }
}

TEST(Voxelizer, BadArgumentsAreErrors)
{
    SceneSource scene;
    const SubdivideParams params = {1, 20, 40, 100, 0, 0};
    const std::string path = tempPath("args");
    ErrorChain r1, r2, r3, r4;
    EXPECT_TRUE(ZkUtils::subdivideMeshToFile(r1, nullptr, path.c_str(), &params, nullptr, 0, 0, 1.0f).isError());
    EXPECT_TRUE(ZkUtils::subdivideMeshToFile(r2, &scene, nullptr, &params, nullptr, 0, 0, 1.0f).isError());
    EXPECT_TRUE(ZkUtils::subdivideMeshToFile(r3, &scene, path.c_str(), nullptr, nullptr, 0, 0, 1.0f).isError());
    EXPECT_TRUE(ZkUtils::subdivideMeshToFile(r4, &scene, path.c_str(), &params, nullptr, 0, 1, 0.0f).isError());
    EXPECT_EQ(scene.outstanding, 0);
}

TEST(Voxelizer, AppendAddsAFrame)
{
    const std::string path = tempPath("append");
    SceneSource scene;
    const SubdivideParams params = {1, 20, 40, 100, 0, 1};
    ErrorChain result;
    ZkUtils::subdivideMeshToFile(result, &scene, path.c_str(), &params, nullptr, 0, 0, 1.0f);
    ASSERT_FALSE(result.isError());
    scene.frame = 1;
    ZkUtils::subdivideMeshToFile(result, &scene, path.c_str(), &params, nullptr, 1, 0, 1.0f);
    ASSERT_FALSE(result.isError()) << errorChainToString(result).cStr();
    expectFile(readFile(path), 2, Expectations());
    std::remove(path.c_str());
}

// ---- threads: the file does not depend on the thread count

// The Stanford bunny as one mesh voxel with vertices, faces and face info.
void addBunny(grid::VoxelListSource& source)
{
    const simplify_test::Mesh& m = simplify_test::bunny();
    ASSERT_GT(m.numFaces(), 60000) << "missing " << simplify_test::meshPath("stanford-bunny.obj");
    MeshVoxel* v = source.add(VF_MESH);
    v->channels = new MeshChannel[3];
    v->numChannels = 3;
    v->channels[0].init(12, int(m.vertices.size()), CH_VERTICES, CH_FACES, CHF_PER_VERTEX, true);
    v->channels[1].init(12, m.numFaces(), CH_FACES, 0, CHF_FACE_INDICES, true);
    v->channels[2].init(12, m.numFaces(), CH_FACE_INFO, 0, CHF_PER_FACE, true);
    std::memcpy(v->channels[0].data, m.vertices.data(), m.vertices.size() * 12);
    std::memcpy(v->channels[1].data, m.faces.data(), m.faces.size() * 4);
    FaceInfo* info = static_cast<FaceInfo*>(v->channels[2].data);
    for (int f = 0; f < m.numFaces(); ++f) info[f] = FaceInfo{0, 3, f % 5};
}

// One run: the file's bytes and the error chain's text ("" on success).
struct RunResult {
    std::string bytes;
    std::string error;
    int polls = 0;
};

TEST(VoxelizerThreads, TheFileIsTheSameOnOneTwoAndEightThreads)
{
    const struct {
        const char* what;
        bool bunny;
        SubdivideParams params;
        int pointClouds;
        bool append;
    } cases[] = {
        {"scene over two frames", false, {1, 20, 40, 100, 0, 0}, 0, false},
        {"scene with point clouds", false, {1, 20, 40, 100, 0, 0}, 1, false},
        {"scene merged", false, {1, 20, 40, 100, 1, 0}, 0, false},
        {"scene copied", false, {0, 20, 40, 100, 0, 0}, 0, false},
        {"scene appended", false, {1, 20, 40, 100, 0, 1}, 0, true},
        {"bunny", true, {1, 2000, 64000, 64000, 0, 0}, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string first;
        for (int threads : {1, 2, 8}) {
            SCOPED_TRACE(threads);
            const std::string path = tempPath("threads");
            std::remove(path.c_str());
            SceneSource scene;
            grid::VoxelListSource bunny;
            if (c.bunny) addBunny(bunny);
            ZkUtils::MeshInterface* source = c.bunny ? static_cast<ZkUtils::MeshInterface*>(&bunny) : &scene;
            ErrorChain result;
            ZkUtils::subdivideMeshToFile(result, source, path.c_str(), &c.params, nullptr, 0, c.pointClouds, 0.4f,
                                         threads);
            ASSERT_FALSE(result.isError()) << errorChainToString(result).cStr();
            if (c.append) {
                scene.frame = 1;
                ZkUtils::subdivideMeshToFile(result, source, path.c_str(), &c.params, nullptr, 1, c.pointClouds,
                                             0.4f, threads);
                ASSERT_FALSE(result.isError()) << errorChainToString(result).cStr();
            }
            EXPECT_EQ(scene.outstanding, 0);
            EXPECT_EQ(bunny.gets, bunny.releases);
            const std::string bytes = replaced_files::readBytes(path);
            std::remove(path.c_str());
            ASSERT_GT(bytes.size(), 27u);
            if (threads == 1)
                first = bytes;
            else
                EXPECT_TRUE(bytes == first) << bytes.size() << " bytes against " << first.size();
        }
    }
}

// The small scene with point clouds written on `threads` threads: the file's
// bytes, or "" when the export failed.
std::string exportScene(int threads)
{
    const std::string path = tempPath("starved");
    std::remove(path.c_str());
    SceneSource scene;
    const SubdivideParams params = {1, 20, 40, 100, 0, 0};
    ErrorChain result;
    ZkUtils::subdivideMeshToFile(result, &scene, path.c_str(), &params, nullptr, 0, 1, 0.4f, threads);
    const std::string bytes = result.isError() ? std::string() : replaced_files::readBytes(path);
    std::remove(path.c_str());
    return bytes;
}

// In a child process whose new threads ask for stacks of 1 GiB and whose
// address space has room for `stacks` of them: an export on eight threads
// writes the file of one thread.
void exportWithRoomForStacks(const std::string& oneThread, int stacks)
{
    pthread_attr_t attr;
    if (pthread_getattr_default_np(&attr) != 0 || pthread_attr_setstacksize(&attr, size_t(1) << 30) != 0 ||
        pthread_setattr_default_np(&attr) != 0)
        exit(10);
    pthread_attr_destroy(&attr);
    if (!address_space::limitToUsedPlus((256ll << 20) + stacks * (1ll << 30))) exit(11);
    const std::string bytes = exportScene(8);
    if (bytes.empty()) exit(12);
    exit(bytes == oneThread ? 0 : 13);
}

TEST(VoxelizerThreadsDeathTest, ThreadsThatCannotStartLeaveTheFileAsOnOneThread)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string oneThread = exportScene(1);
    ASSERT_GT(oneThread.size(), 27u);
    for (int stacks : {0, 2}) {
        SCOPED_TRACE(stacks);
        EXPECT_EXIT(exportWithRoomForStacks(oneThread, stacks), testing::ExitedWithCode(0), "");
    }
}

// A file that may not grow past `limit` bytes: writes beyond fail (EFBIG).
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t limit)
    {
        getrlimit(RLIMIT_FSIZE, &old_);
        oldHandler_ = signal(SIGXFSZ, SIG_IGN);
        rlimit lowered = old_;
        lowered.rlim_cur = limit;
        setrlimit(RLIMIT_FSIZE, &lowered);
    }
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &old_);
        signal(SIGXFSZ, oldHandler_);
    }

private:
    rlimit old_;
    void (*oldHandler_)(int);
};

RunResult runBunny(int threads, const SubdivideParams& params, int cancelAfterPolls, rlim_t sizeLimit)
{
    RunResult run;
    const std::string path = tempPath("bunny_stop");
    std::remove(path.c_str());
    grid::VoxelListSource bunny;
    addBunny(bunny);
    ZkUtils::RecordingProgress progress;
    progress.cancelAfterPolls = cancelAfterPolls;
    ErrorChain result;
    {
        std::unique_ptr<FileSizeLimit> limit(sizeLimit ? new FileSizeLimit(sizeLimit) : nullptr);
        ZkUtils::subdivideMeshToFile(result, &bunny, path.c_str(), &params, &progress, 0, 0, 1.0f, threads);
    }
    EXPECT_EQ(bunny.gets, bunny.releases);
    EXPECT_EQ(progress.startCount, progress.endCount);
    run.bytes = replaced_files::readBytes(path);
    run.error = result.isError() ? errorChainToString(result).cStr() : "";
    run.polls = progress.polls;
    std::remove(path.c_str());
    return run;
}

TEST(VoxelizerThreads, ACancelOrAWriteFailureEndsAsOnOneThread)
{
    const SubdivideParams params = {1, 2000, 64000, 64000, 0, 0};
    const struct {
        const char* what;
        int cancelAfterPolls;
        rlim_t sizeLimit;
    } cases[] = {
        {"cancel", 7, 0},
        {"write failure in a piece", -1, 300000},
        {"write failure at the first flush", -1, 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const RunResult one = runBunny(1, params, c.cancelAfterPolls, c.sizeLimit);
        const RunResult eight = runBunny(8, params, c.cancelAfterPolls, c.sizeLimit);
        if (c.sizeLimit) {
            EXPECT_NE(one.error.find("Could not write"), std::string::npos) << one.error;
        } else {
            EXPECT_EQ(one.error, "");
            EXPECT_EQ(one.polls, c.cancelAfterPolls + 1);
        }
        EXPECT_EQ(eight.error, one.error);
        EXPECT_EQ(eight.polls, one.polls);
        EXPECT_TRUE(eight.bytes == one.bytes) << eight.bytes.size() << " bytes against " << one.bytes.size();
    }
}

TEST(VoxelizerThreads, AVoxelThatCannotBeWrittenFailsAsOnOneThread)
{
    std::string errors[2];
    std::string bytes[2];
    for (int k = 0; k < 2; ++k) {
        grid::VoxelListSource source;
        grid::buildGrid(*source.add(VF_MESH), grid::GridSpec());
        MeshVoxel* broken = source.add(VF_MESH);
        grid::buildGrid(*broken, grid::GridSpec());
        broken->getChannel(CH_VERTICES)->freeData();
        const std::string path = tempPath("broken_threads");
        const SubdivideParams params = {0, 20, 40, 100, 0, 0};
        ErrorChain result;
        ZkUtils::subdivideMeshToFile(result, &source, path.c_str(), &params, nullptr, 0, 0, 1.0f, k ? 8 : 1);
        ASSERT_TRUE(result.isError());
        errors[k] = errorChainToString(result).cStr();
        bytes[k] = replaced_files::readBytes(path);
        EXPECT_EQ(source.gets, source.releases);
        std::remove(path.c_str());
    }
    EXPECT_EQ(errors[1], errors[0]);
    EXPECT_TRUE(bytes[1] == bytes[0]);
    EXPECT_NE(errors[0].find("elements but no data"), std::string::npos) << errors[0];
}

// Every call a host is given, in one list.
class EventLog final : public ZkUtils::ProgressCallback {
public:
    std::vector<std::string> calls;
    int cancelAfterPolls = -1;

    int reserved0() override { return 0; }
    int reserved1() override { return 0; }
    void setTotal(int total) override { calls.push_back("total " + std::to_string(total)); }
    int getTotal() override { return 0; }
    void setProgress(int value) override { calls.push_back("progress " + std::to_string(value)); }
    int getProgress() override { return 0; }
    void reserved6() override {}
    void setStepName(const char* text) override { calls.push_back(std::string("step ") + (text ? text : "")); }
    int checkAbort() override { return poll(); }
    int isAborted() override { return poll(); }
    void setTaskInfo(void*) override { calls.push_back("task info"); }
    int needsEventPump() override { return 0; }
    void pumpEvents() override {}
    int reserved13() override { return 0; }
    void reserved14() override {}
    void logMessage(int, int level, const char* fmt, ...) override ZK_PRINTF_FORMAT(4, 5)
    {
        char text[512];
        va_list args;
        va_start(args, fmt);
        std::vsnprintf(text, sizeof text, fmt, args);
        va_end(args);
        calls.push_back("message " + std::to_string(level) + " " + text);
    }
    void reserved17() override {}
    void reserved18() override {}
    void indent() override {}
    void unindent() override {}
    void reserved21() override {}
    void reserved22() override {}
    void startProgress() override { calls.push_back("start"); }
    void endProgress() override { calls.push_back("end"); }
    void reserved25() override {}
    void reserved26() override {}

private:
    int poll()
    {
        const int polls = int(std::count(calls.begin(), calls.end(), std::string("poll")));
        calls.push_back("poll");
        return cancelAfterPolls >= 0 && polls >= cancelAfterPolls ? 1 : 0;
    }
};

// Many one-quad meshes, each a piece of its own; voxel `unreadable` (if any)
// cannot be read, voxel `notFinite` (if any) has a position that is not a
// number.
class QuadsSource final : public grid::VoxelListSource, public ZkUtils::VoxelErrorSource {
public:
    QuadsSource(int count, int unreadable, int notFinite = -1) : unreadable_(unreadable)
    {
        for (int i = 0; i < count; ++i) {
            grid::GridSpec s;
            s.nx = 1 + i % 3;
            s.ny = 1;
            s.x0 = float(i % 50) * 3.0f;
            s.y0 = float(i / 50) * 3.0f;
            s.wavy = true;
            s.normals = true;
            s.maps = {0};
            MeshVoxel* v = add(VF_MESH);
            grid::buildGrid(*v, s);
            if (i == notFinite) static_cast<float*>(v->getChannel(CH_VERTICES)->data)[1] = NAN;
        }
    }
    MeshVoxel* getVoxel(int i, uint64_t* usage) override
    {
        if (hostCalls) noteWaiting(i);
        if (i == unreadable_) return nullptr;  // nothing to give back
        return VoxelListSource::getVoxel(i, usage);
    }

    // Watched, the calls a host was given: the most voxels read before
    // voxel i whose progress the host had not yet been given when voxel i
    // was read (pieces that wait to be written).
    const std::vector<std::string>* hostCalls = nullptr;
    int mostWaiting = 0;
    ErrorChain getVoxelError(int i) override
    {
        ErrorChain why;
        if (i == unreadable_) makeError(why, "QuadsSource", -1, "the quad is unreadable");
        return why;
    }

private:
    void noteWaiting(int i)
    {
        for (; scanned_ < hostCalls->size(); ++scanned_) {
            const std::string& c = (*hostCalls)[scanned_];
            const size_t at = c.find(" Processing voxel ");
            if (at != std::string::npos) named_ = std::atoi(c.c_str() + at + 18);
        }
        // Voxel i is named already; voxels named_ - 1 .. i - 1 wait.
        mostWaiting = std::max(mostWaiting, i - (named_ - 1));
    }

    int unreadable_;
    size_t scanned_ = 0;
    int named_ = 0;  // the last voxel (from 1) the host was told of
};

struct LoggedRun {
    std::vector<std::string> calls;
    std::string error;
    std::string bytes;
};

LoggedRun runQuads(int threads, int unreadable, rlim_t sizeLimit, int cancelAfterPolls = -1, int notFinite = -1)
{
    LoggedRun run;
    const std::string path = tempPath("quads");
    std::remove(path.c_str());
    QuadsSource source(3000, unreadable, notFinite);
    EventLog log;
    log.cancelAfterPolls = cancelAfterPolls;
    const SubdivideParams params = {1, 20, 40, 100, 0, 0};
    ErrorChain result;
    {
        std::unique_ptr<FileSizeLimit> limit(sizeLimit ? new FileSizeLimit(sizeLimit) : nullptr);
        ZkUtils::subdivideMeshToFile(result, &source, path.c_str(), &params, &log, 0, 0, 1.0f, threads);
    }
    EXPECT_EQ(source.gets, source.releases);
    run.calls = log.calls;
    run.error = result.isError() ? errorChainToString(result).cStr() : "";
    run.bytes = replaced_files::readBytes(path);
    std::remove(path.c_str());
    return run;
}

// Where voxel k (from 1) of the whole run starts in its calls.
size_t voxelStart(const std::vector<std::string>& calls, int k)
{
    const std::string said = "message " + std::to_string(int(ZkUtils::ProgressCallback::LEVEL_INFO)) +
                             " Processing voxel " + std::to_string(k) + " of 3000";
    return size_t(std::find(calls.begin(), calls.end(), said) - calls.begin());
}

// The last voxel (from 1) that a run's calls name.
int lastVoxelNamed(const std::vector<std::string>& calls)
{
    int k = 0;
    for (const std::string& c : calls)
        if (c.find(" Processing voxel ") != std::string::npos) k = std::atoi(c.c_str() + c.find("voxel ") + 6);
    return k;
}

// Many voxels written while earlier ones are still being compressed: the
// host is told what it is told on one thread after the voxels are read
// one by one, each written before the next is read. A write failure (the file
// may not grow) or a voxel that cannot be read ends the calls where the
// whole run's calls reach that point, with nothing of a later voxel, and
// with the error of one thread; a write failure comes first when a voxel
// after it cannot be read.
TEST(VoxelizerThreads, ManySmallVoxelsTellTheHostWhatOneVoxelAtATimeWould)
{
    const LoggedRun whole = runQuads(8, -1, 0);
    ASSERT_EQ(whole.error, "");
    EXPECT_EQ(lastVoxelNamed(whole.calls), 3000);
    EXPECT_TRUE(runQuads(1, -1, 0).bytes == whole.bytes);
    EXPECT_EQ(runQuads(2, -1, 0).calls, whole.calls);

    // The voxel whose write fails: its piece's first position, then the end
    // of its step.
    const LoggedRun full = runQuads(8, -1, rlim_t(whole.bytes.size() / 2));
    const int failed = lastVoxelNamed(full.calls);
    ASSERT_GT(failed, 1);
    ASSERT_LT(failed, 3000);
    const size_t at = voxelStart(whole.calls, failed);
    const size_t saving =
        size_t(std::find(whole.calls.begin() + long(at), whole.calls.end(), "step Saving mesh voxel") - whole.calls.begin());
    ASSERT_LT(saving + 3, whole.calls.size());
    std::vector<std::string> expected(whole.calls.begin(), whole.calls.begin() + long(saving + 4));
    EXPECT_EQ(expected.back(), "progress 0");
    expected.push_back("end");
    EXPECT_EQ(full.calls, expected);
    EXPECT_NE(full.error.find("Could not write piece 0 of voxel " + std::to_string(failed - 1)), std::string::npos)
        << full.error;
    EXPECT_EQ(runQuads(1, -1, rlim_t(whole.bytes.size() / 2)).error, full.error);

    // A voxel that cannot be read after the failing one, soon enough that
    // it is read before the failure is found.
    const LoggedRun both = runQuads(8, failed + 2, rlim_t(whole.bytes.size() / 2));
    EXPECT_EQ(both.calls, full.calls);
    EXPECT_EQ(both.error, full.error);

    // A voxel that cannot be read: the calls up to its reading.
    const int unreadable = 1700;
    const LoggedRun unread = runQuads(8, unreadable, 0);
    const size_t read = voxelStart(whole.calls, unreadable + 1);
    ASSERT_LT(read + 4, whole.calls.size());
    EXPECT_EQ(unread.calls, std::vector<std::string>(whole.calls.begin(), whole.calls.begin() + long(read + 4)));
    EXPECT_NE(unread.error.find("Cannot read voxel " + std::to_string(unreadable)), std::string::npos) << unread.error;
    EXPECT_EQ(runQuads(1, unreadable, 0).error, unread.error);

    // A voxel that cannot be written whole (a position that is not a
    // number) while the pieces before it wait: their progress comes first,
    // as for a voxel that cannot be read, then the failure of one thread.
    const LoggedRun notFinite = runQuads(8, -1, 0, -1, unreadable);
    EXPECT_EQ(notFinite.calls, std::vector<std::string>(whole.calls.begin(), whole.calls.begin() + long(read + 4)));
    EXPECT_NE(notFinite.error.find("Cannot write voxel " + std::to_string(unreadable)), std::string::npos)
        << notFinite.error;
    EXPECT_EQ(runQuads(1, -1, 0, -1, unreadable).error, notFinite.error);

    // A cancel: the same polls and the same file as on one thread.
    const LoggedRun cancelled = runQuads(8, -1, 0, 1000);
    const LoggedRun cancelledOnOne = runQuads(1, -1, 0, 1000);
    EXPECT_EQ(std::count(cancelled.calls.begin(), cancelled.calls.end(), "poll"),
              std::count(cancelledOnOne.calls.begin(), cancelledOnOne.calls.end(), "poll"));
    EXPECT_TRUE(cancelled.bytes == cancelledOnOne.bytes);
}


// One-piece voxels wait to be written while the next ones are read and cut,
// never more than two batches of them: what the writer holds for them stays
// bounded, whatever the number of voxels of the frame.
TEST(VoxelizerThreads, OnePieceVoxelsThatWaitStayWithinTwoBatches)
{
    const int batch = ParallelBlockWriter::kBatchBlocks;
    QuadsSource source(2 * batch + 500, -1);
    EventLog log;
    source.hostCalls = &log.calls;
    const std::string path = tempPath("waiting");
    const SubdivideParams params = {1, 20, 40, 100, 0, 0};
    ErrorChain result;
    ZkUtils::subdivideMeshToFile(result, &source, path.c_str(), &params, &log, 0, 0, 1.0f, 8);
    std::remove(path.c_str());
    ASSERT_FALSE(result.isError()) << errorChainToString(result).cStr();
    EXPECT_GT(source.mostWaiting, batch);  // they do wait
    EXPECT_LE(source.mostWaiting, 2 * batch + 1);
}

// Voxels down every road of the threaded writer (with at most 2500
// triangles a piece): one-piece voxels of a few KB of channels (batched),
// one-piece voxels of about 90 KB (their channels queued as tasks while the
// next voxels are cut) and a voxel cut into pieces of over 64 KB, before
// which the pieces waiting are written.
void addMixedVoxels(grid::VoxelListSource& source)
{
    for (int i = 0; i < 31; ++i) {
        grid::GridSpec s;
        s.nx = s.ny = i == 20 ? 50 : i % 5 == 4 ? 28 : 3;
        s.x0 = float(i % 8) * 70.0f;
        s.y0 = float(i / 8) * 70.0f;
        s.normals = true;
        s.maps = {0};
        grid::buildGrid(*source.add(VF_MESH), s);
    }
}

// The files of a folder whose names start with `prefix`.
int filesStartingWith(const std::string& folder, const std::string& prefix)
{
    int n = 0;
    if (DIR* d = opendir(folder.c_str())) {
        while (dirent* e = readdir(d))
            if (std::string(e->d_name).compare(0, prefix.size(), prefix) == 0) ++n;
        closedir(d);
    }
    return n;
}

// Two files written in one batch and committed: "" when both were
// written, else what failed (the exception's kind, or the error chain).
std::string writeMixed(grid::VoxelListSource& source, const std::string& first, const std::string& second,
                       int threads)
{
    const SubdivideParams params = {1, 2500, 64000, 64000, 0, 0};
    try {
        ZkUtils::VoxelFileBatch batch(threads);
        ErrorChain result;
        if (batch.write(result, &source, first.c_str(), &params, nullptr, 0, 0, 1.0f) ||
            batch.write(result, &source, second.c_str(), &params, nullptr, 0, 0, 1.0f) || batch.commit(result))
            return errorChainToString(result).cStr();
        return "";
    } catch (const std::bad_alloc&) {
        return "std::bad_alloc";
    } catch (const ZkUtils::ExceptionMsg& e) {
        return e.getMessage();
    }
}

// Memory that runs out at any allocation of a batch's writes and commit, on
// the calling thread or a worker (that allocation alone, or it and every
// later one), on one thread and on eight: each file is either written as
// without the failure or left as it was, and no temporary file stays; the
// failure comes back as an error or an exception, never a hang or a crash
// (the sanitizer builds see every voxel read after it is freed).
TEST(VoxelizerThreads, MemoryRunningOutAnywhereLeavesEachFileOldOrWhole)
{
    const std::string folder = makeTestFolder("zk_voxelizer_memory");
    ASSERT_FALSE(folder.empty());
    const std::string first = folder + "/first.zkmesh", second = folder + "/second.zkmesh";
    const std::string old = "old bytes";
    grid::VoxelListSource source;
    addMixedVoxels(source);
    ASSERT_EQ(writeMixed(source, first, second, 1), "");
    const std::string whole = replaced_files::readBytes(first);
    ASSERT_TRUE(replaced_files::readBytes(second) == whole);
#ifdef ZK_SANITIZED
    const long points = 10;  // each run is slow under a sanitizer
#else
    const long points = 30;
#endif
    for (int threads : {1, 8}) {
        SCOPED_TRACE(threads);
        long allocations = 0;
        {
            failing_allocations::Armed counting(LONG_MAX, false);
            writeMixed(source, first, second, threads);
            allocations = failing_allocations::counted();
        }
        ASSERT_TRUE(replaced_files::readBytes(first) == whole);
        int failures = 0;
        for (bool all : {false, true})
            for (long k = 0; k < points; ++k) {
                // Spread over the run, closer together at its start.
                const long at = long(double(allocations) * double(k) * double(k) / double(points * points));
                SCOPED_TRACE(at);
                SCOPED_TRACE(all ? "it and every later one" : "that one alone");
                for (const std::string* f : {&first, &second}) {
                    FILE* out = std::fopen(f->c_str(), "wb");
                    ASSERT_TRUE(out);
                    std::fputs(old.c_str(), out);
                    std::fclose(out);
                }
                std::string failed;
                {
                    failing_allocations::Armed failing(at, all);
                    failed = writeMixed(source, first, second, threads);
                }
                if (!failed.empty()) ++failures;
                for (const std::string* f : {&first, &second}) {
                    const std::string bytes = replaced_files::readBytes(*f);
                    EXPECT_TRUE(bytes == old || bytes == whole) << *f << ": " << bytes.size() << " bytes; " << failed;
                    if (failed.empty()) {
                        EXPECT_TRUE(bytes == whole) << *f;
                    }
                }
                EXPECT_EQ(filesStartingWith(folder, ".zktmp"), 0) << "a temporary file stays; " << failed;
            }
        EXPECT_GT(failures, points / 2);
    }
    std::remove(first.c_str());
    std::remove(second.c_str());
    rmdir(folder.c_str());
}

} // namespace
