// End to end: the stand-in host program zkexport loads the real plug-in
// library, exports the demo scene with a table of option sets, and every
// written file is read back with the tests' own parser and compared with the
// scene: every triangle of every highest level present once (world space for
// one file, object space per object), map values equal to the host's at each
// corner, object infos naming each object with its counts and ranges.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/mudbox/scene_builder.h"
#include "tests/foundation/temp_dir.h"
#include "tests/mudbox_exporter/zkmesh_parser.h"
#include "tests/own_device.h"
#include "tests/replaced_files.h"
#include "tools/export_host.h"

namespace {

struct V3 {
    float x, y, z;
};

struct RunResult {
    int code = -1;
    std::string output;
};

std::string quote(const std::string& s)
{
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// `shell` runs before the program in the same shell (limits, signals).
RunResult runZkexport(const std::vector<std::string>& args, const std::string& shell = std::string())
{
    std::string cmd = (shell.empty() ? std::string() : shell + "; exec ") + quote(ZK_ZKEXPORT_PATH);
    for (const std::string& a : args) cmd += " " + quote(a);
    cmd += " 2>&1";
    RunResult r;
    if (std::FILE* p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
        const int status = pclose(p);
        r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return r;
}

long fileSize(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? long(st.st_size) : -1;
}

// The world matrix computed here, independently of the plug-in: the object's
// own transformation first, then each transformation above it.
mudbox::Matrix worldOf(mudbox::Geometry* g)
{
    mudbox::Matrix m;
    mudbox::Transformation* t = g->GetTransformation();
    if (!t) return m;
    m = t->LocalMatrix();
    for (mudbox::TreeNode* p = t->Parent(); p; p = p->Parent())
        if (auto* pt = dynamic_cast<mudbox::Transformation*>(p)) m = m * pt->LocalMatrix();
    return m;
}

// The scene's highest-level triangles, found again by their corners.
class ReferenceTriangles {
public:
    struct Triangle {
        V3 p[3];
        V3 uv[3];
        bool hasUV = false;
        int object = 0;
        bool found = false;
    };

    void add(const mudbox::Mesh* m, const mudbox::Matrix& t, int object)
    {
        const bool uv = m->TCCount() > 0;
        auto corner = [&](Triangle& tri, int k, unsigned vertex, unsigned tc) {
            const mudbox::Vector w = t.Transform(m->VertexPosition(vertex));
            tri.p[k] = {w.x, w.y, w.z};
            if (uv) tri.uv[k] = {m->VertexTC(tc).u, m->VertexTC(tc).v, 0.0f};
        };
        for (unsigned f = 0; f < m->FaceCount(); ++f) {
            const unsigned pattern[2][3] = {{0, 1, 2}, {0, 2, 3}};
            for (int half = 0; half < (m->IsQuadMesh() ? 2 : 1); ++half) {
                Triangle tri;
                tri.hasUV = uv;
                tri.object = object;
                for (int k = 0; k < 3; ++k) {
                    const unsigned c = m->IsQuadMesh() ? pattern[half][k] : unsigned(k);
                    corner(tri, k, m->IsQuadMesh() ? m->QuadIndex(f, c) : m->TriangleIndex(f, c),
                           m->IsQuadMesh() ? m->QuadTCI(f, c) : m->TriangleTCI(f, c));
                }
                cells_.emplace(cellOf(tri.p), tris_.size());
                tris_.push_back(tri);
            }
        }
    }

    // The reference triangle with these corners (in the same cyclic order),
    // and the rotation r with p[k] == reference corner (k + r) % 3.
    Triangle* find(const V3 p[3], int* rotation)
    {
        const std::array<int64_t, 3> c = cellOf(p);
        for (int dx = -1; dx <= 1; ++dx)
            for (int dy = -1; dy <= 1; ++dy)
                for (int dz = -1; dz <= 1; ++dz) {
                    auto range = cells_.equal_range({c[0] + dx, c[1] + dy, c[2] + dz});
                    for (auto it = range.first; it != range.second; ++it) {
                        Triangle& t = tris_[it->second];
                        for (int r = 0; r < 3; ++r)
                            if (close(p[0], t.p[r]) && close(p[1], t.p[(r + 1) % 3]) && close(p[2], t.p[(r + 2) % 3])) {
                                *rotation = r;
                                return &t;
                            }
                    }
                }
        return nullptr;
    }

    size_t size() const { return tris_.size(); }
    size_t foundCount() const
    {
        size_t n = 0;
        for (const Triangle& t : tris_) n += t.found;
        return n;
    }
    static bool close(const V3& a, const V3& b, float eps = 2e-4f)
    {
        return std::fabs(a.x - b.x) < eps && std::fabs(a.y - b.y) < eps && std::fabs(a.z - b.z) < eps;
    }

private:
    struct KeyHash {
        size_t operator()(const std::array<int64_t, 3>& k) const
        {
            return size_t(k[0] * 73856093) ^ size_t(k[1] * 19349663) ^ size_t(k[2] * 83492791);
        }
    };
    static std::array<int64_t, 3> cellOf(const V3 p[3])
    {
        const float s = 1.0f / 3.0f;
        return {int64_t(std::floor((p[0].x + p[1].x + p[2].x) * s * 1000)),
                int64_t(std::floor((p[0].y + p[1].y + p[2].y) * s * 1000)),
                int64_t(std::floor((p[0].z + p[1].z + p[2].z) * s * 1000))};
    }
    std::vector<Triangle> tris_;
    std::unordered_multimap<std::array<int64_t, 3>, size_t, KeyHash> cells_;
};

struct Checked {
    int64_t triangles = 0;  // highest-level triangles in the file
    int pieces = 0;
};

// Walks the mesh pieces of a file: every highest-level triangle must be a
// scene triangle of the piece's object not seen before, with the host's map
// values at its corners.
Checked checkPieces(const zkparse::File& file, ReferenceTriangles& ref, const std::vector<int>& objectOfId)
{
    Checked out;
    for (const zkparse::Voxel& v : file.frames.at(0)) {
        if (!(v.flags & 1)) continue;
        ++out.pieces;
        const zkparse::Channel* c0 = v.find(0);
        const zkparse::Channel* idc = v.find(9);
        if (!c0 || !idc) {
            ADD_FAILURE() << "mesh piece without positions or object id";
            continue;
        }
        const int top = int(c0->flags >> 26) - 1;  // highest level of the stack
        const zkparse::Channel* pos = top > 0 ? v.find(30000 + top) : c0;
        const zkparse::Channel* tri = v.find(top > 0 ? 30064 + top : 1);
        const zkparse::Channel* uvs = v.find(1000);
        const zkparse::Channel* uvTri = v.find(top > 0 ? 30640 + top : 2000);
        if (!pos || !tri) {
            ADD_FAILURE() << "mesh piece without its highest level";
            continue;
        }
        const int objectId = *idc->as<int32_t>();
        const V3* p = pos->as<V3>();
        const int32_t* t = tri->as<int32_t>();
        for (int i = 0; i < tri->numElements; ++i) {
            V3 corners[3];
            for (int k = 0; k < 3; ++k) {
                const int32_t idx = t[3 * i + k];
                if (idx < 0 || idx >= pos->numElements) {
                    ADD_FAILURE() << "triangle corner outside the piece's vertices";
                    return out;
                }
                corners[k] = p[idx];
            }
            int r = 0;
            ReferenceTriangles::Triangle* ref0 = ref.find(corners, &r);
            if (!ref0) {
                ADD_FAILURE() << "a triangle of object " << objectId << " is not in the scene";
                return out;
            }
            EXPECT_FALSE(ref0->found) << "a triangle is written twice";
            ref0->found = true;
            ++out.triangles;
            EXPECT_EQ(objectOfId.at(size_t(objectId)), ref0->object) << "triangle under the wrong object id";
            if (ref0->hasUV) {
                if (!uvs || !uvTri || uvTri->numElements != tri->numElements) {
                    ADD_FAILURE() << "map coordinates missing";
                    return out;
                }
                for (int k = 0; k < 3; ++k) {
                    const int32_t m = uvTri->as<int32_t>()[3 * i + k];
                    if (m < 0 || m >= uvs->numElements) {
                        ADD_FAILURE() << "map corner outside the map values";
                        return out;
                    }
                    EXPECT_TRUE(ReferenceTriangles::close(uvs->as<V3>()[m], ref0->uv[(k + r) % 3]))
                        << "map value differs from the host's";
                }
            }
        }
    }
    return out;
}

const char* const kObjects[] = {"Crate", "Floor", "Pyramid", "Ribbon"};

class EndToEnd : public testing::Test {
protected:
    std::string dir;
    void SetUp() override
    {
        dir = makeTestFolder("zkexport_e2e");
        ASSERT_FALSE(dir.empty());
    }
    void TearDown() override
    {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

struct OptionSet {
    const char* name;
    std::vector<std::string> args;
    unsigned levels;
    bool separate;
    bool cancelled;
    bool pointClouds = false;
    int previewFaces = -1;  // expected preview triangles per file, when fixed
};

}  // namespace

TEST_F(EndToEnd, OptionSetsWriteTheWholeScene)
{
    const OptionSet sets[] = {
        {"defaults", {}, 2, false, false},
        {"lod set, colour sets, small voxels", {"--lod-set", "--color-sets", "--voxel-faces", "40"}, 3, false, false},
        {"per object, refined preview, point clouds",
         {"--separate-files", "--preview", "refined", "--preview-faces", "60", "--point-clouds"}, 2, true, false, true},
        {"face skipping", {"--preview", "skipping", "--preview-faces", "25", "--voxel-faces", "30"}, 3, false, false,
         false, 25},
        {"cancel after a few polls", {"--voxel-faces", "16", "--cancel-after", "3"}, 3, false, true},
    };
    for (const OptionSet& set : sets) {
        SCOPED_TRACE(set.name);
        const std::string out = dir + "/" + std::to_string(&set - sets) + "/scene.zkmesh";
        std::filesystem::create_directories(dir + "/" + std::to_string(&set - sets));
        std::vector<std::string> args = set.args;
        args.insert(args.end(), {"--levels", std::to_string(set.levels), "-o", out});
        const RunResult run = runZkexport(args);
        // A cancel has its own exit status.
        ASSERT_EQ(run.code, set.cancelled ? 3 : 0) << run.output;
        EXPECT_NE(run.output.find("Total:"), std::string::npos) << run.output;

        mudbox::Scene scene;
        zkhost::buildDemoScene(scene, set.levels);
        const std::vector<mudbox::Mesh*> meshes = scene.HighestLevelMeshes();
        ASSERT_EQ(meshes.size(), 4u);

        std::vector<std::string> files;
        if (set.separate)
            for (const char* o : kObjects) files.push_back(dir + "/" + std::to_string(&set - sets) + "/" + o + ".zkmesh");
        else
            files.push_back(out);

        size_t referenceTriangles = 0, foundTriangles = 0;
        for (size_t f = 0; f < files.size(); ++f) {
            SCOPED_TRACE(files[f]);
            zkparse::File file;
            try {
                file = zkparse::parseFile(files[f]);
            } catch (const std::exception& e) {
                FAIL() << e.what();
            }
            EXPECT_EQ(file.version, 4096u);
            ASSERT_EQ(file.frames.size(), 1u);

            // Objects of this file: all, or the one it is named after.
            std::vector<size_t> objects;
            if (set.separate)
                objects.push_back(f);
            else
                for (size_t i = 0; i < meshes.size(); ++i) objects.push_back(i);
            ReferenceTriangles ref;
            std::vector<int> objectOfId(objects.size() + 1, -1);
            for (size_t k = 0; k < objects.size(); ++k) {
                mudbox::Mesh* m = meshes[objects[k]];
                ref.add(m, set.separate ? mudbox::Matrix() : worldOf(m->GetGeometry()), int(objects[k]));
                objectOfId[k + 1] = int(objects[k]);
            }
            const Checked checked = checkPieces(file, ref, objectOfId);
            referenceTriangles += ref.size();
            foundTriangles += ref.foundCount();

            // The preview comes last, with the object infos of the pieces.
            const std::vector<zkparse::Voxel>& voxels = file.frames[0];
            ASSERT_FALSE(voxels.empty());
            const zkparse::Voxel& preview = voxels.back();
            ASSERT_EQ(preview.flags, 2u);
            const zkparse::Channel* infoBlob = preview.find(12);
            ASSERT_NE(infoBlob, nullptr);
            const zkparse::ObjectInfos infos = zkparse::parseObjectInfos(*infoBlob);
            ASSERT_EQ(infos.objects.size(), objects.size());
            const zkparse::Channel* previewFaces = preview.find(1);
            ASSERT_NE(previewFaces, nullptr);
            EXPECT_EQ(infos.previewFaces, previewFaces->numElements);
            if (set.previewFaces >= 0) {
                EXPECT_EQ(infos.previewFaces, set.previewFaces);
            }
            for (const zkparse::Voxel& v : voxels) {
                if (v.flags & 1) {
                    EXPECT_EQ(v.find(10) != nullptr, set.pointClouds) << "point-cloud levels";
                }
            }
            int64_t facesOfAll = 0;
            for (size_t k = 0; k < objects.size(); ++k) {
                const zkparse::ObjectEntry& e = infos.objects[k];
                EXPECT_EQ(e.id, int(k + 1));
                EXPECT_EQ(e.name, kObjects[objects[k]]);
                // Its voxel run holds exactly its pieces; its face count is theirs.
                int64_t faces = 0;
                for (int vi = 0; vi < int(voxels.size()); ++vi) {
                    const zkparse::Channel* id = voxels[size_t(vi)].find(9);
                    const bool mine = (voxels[size_t(vi)].flags & 1) && id && *id->as<int32_t>() == e.id;
                    EXPECT_EQ(mine, vi >= e.voxelBegin && vi < e.voxelEnd) << e.name << " voxel " << vi;
                    if (mine) faces += voxels[size_t(vi)].find(1)->numElements;
                }
                EXPECT_EQ(e.numFaces, faces) << e.name;
                facesOfAll += faces;
                EXPECT_LE(0, e.previewFaceBegin);
                EXPECT_LE(e.previewFaceBegin, e.previewFaceEnd);
                EXPECT_LE(e.previewFaceEnd, infos.previewFaces);
            }
            EXPECT_EQ(infos.totalFaces, facesOfAll);
            if (!set.cancelled) {
                EXPECT_EQ(size_t(checked.triangles), ref.size());
            }
        }
        if (set.cancelled) {
            EXPECT_LT(foundTriangles, referenceTriangles) << "a cancel early on still wrote everything";
            EXPECT_NE(run.output.find("cancelled in the progress display: the files written are valid but hold only"),
                      std::string::npos)
                << run.output;
        } else {
            EXPECT_EQ(foundTriangles, referenceTriangles);
        }
    }
}

TEST_F(EndToEnd, LodSetCarriesColourSetsAndMaterialNames)
{
    const std::string out = dir + "/lod.zkmesh";
    const RunResult run = runZkexport({"--lod-set", "--color-sets", "--levels", "3", "-o", out});
    ASSERT_EQ(run.code, 0) << run.output;
    // An object whose lowest level is triangles starts its set one level
    // higher, and the program says so.
    EXPECT_NE(run.output.find("Object Pyramid: its lowest level is triangles, so its LOD set holds levels 1 to 2, one "
                              "above --preview-level 0"),
              std::string::npos)
        << run.output;
    EXPECT_EQ(run.output.find("Object Crate:"), std::string::npos) << run.output;
    const zkparse::File file = zkparse::parseFile(out);
    const zkparse::Voxel& preview = file.frames.at(0).back();
    const zkparse::Channel* sets = preview.find(8);
    ASSERT_NE(sets, nullptr);
    const auto names = zkparse::parseSets(*sets);
    EXPECT_EQ(names[0], std::vector<std::string>{"uvmap1"});
    EXPECT_EQ(names[1], (std::vector<std::string>{"Wood:Grain", "Wood:Stain", "Tiles:Checker"}));
    EXPECT_EQ(names[2], (std::vector<std::string>{"Wood", "Tiles", "Stone"}));
    const zkparse::Channel* counts = preview.find(51);
    ASSERT_NE(counts, nullptr);
    ASSERT_EQ(counts->numElements, 3);  // the Pyramid's triangle level is left out: it adds its last count

    // The crate's stain layer is a red and blue checker; map values on the
    // tile's far edge fall on the next (blank) tile.
    const V3 red{200 / 255.0f, 30 / 255.0f, 30 / 255.0f}, blue{30 / 255.0f, 30 / 255.0f, 200 / 255.0f}, none{0, 0, 0};
    int crateColours = 0;
    for (const zkparse::Voxel& v : file.frames[0]) {
        if (!(v.flags & 1) || *v.find(9)->as<int32_t>() != 1) continue;
        const zkparse::Channel* stain = v.find(1002);
        ASSERT_NE(stain, nullptr);
        EXPECT_EQ(stain->numElements, v.find(1000)->numElements);
        for (int i = 0; i < stain->numElements; ++i) {
            const V3 c = stain->as<V3>()[i];
            EXPECT_TRUE(ReferenceTriangles::close(c, red, 1e-4f) || ReferenceTriangles::close(c, blue, 1e-4f) ||
                        ReferenceTriangles::close(c, none, 1e-4f));
            ++crateColours;
        }
        // Faces carry the material id of "Wood".
        const zkparse::Channel* info = v.find(6);
        for (int i = 0; i < info->numElements; ++i) EXPECT_EQ(info->as<int32_t>()[3 * i + 2], 0);
    }
    EXPECT_GT(crateColours, 0);
}

TEST_F(EndToEnd, ExistingFilesAnsweredOkAndCancel)
{
    const std::string out = dir + "/scene.zkmesh";
    for (const char* o : {"Crate", "Pyramid"})
        if (std::FILE* f = std::fopen((dir + "/" + o + ".zkmesh").c_str(), "w")) std::fclose(f);
    RunResult run = runZkexport({"--separate-files", "--overwrite", "cancel", "-o", out});
    ASSERT_EQ(run.code, 0) << run.output;
    EXPECT_EQ(fileSize(dir + "/Crate.zkmesh"), 0);
    EXPECT_EQ(fileSize(dir + "/Pyramid.zkmesh"), 0);
    EXPECT_GT(fileSize(dir + "/Floor.zkmesh"), 0);
    EXPECT_GT(fileSize(dir + "/Ribbon.zkmesh"), 0);
    EXPECT_EQ(fileSize(out), -1);

    run = runZkexport({"--separate-files", "--overwrite", "ok", "-o", out});
    ASSERT_EQ(run.code, 0) << run.output;
    EXPECT_GT(fileSize(dir + "/Crate.zkmesh"), 0);
    EXPECT_GT(fileSize(dir + "/Pyramid.zkmesh"), 0);
    EXPECT_NE(run.output.find("4 files"), std::string::npos) << run.output;
}

TEST_F(EndToEnd, DialogCancelWritesNothing)
{
    const std::string out = dir + "/none.zkmesh";
    const RunResult run = runZkexport({"--dialog-cancel", "-o", out});
    EXPECT_EQ(run.code, 0) << run.output;
    EXPECT_EQ(fileSize(out), -1);
    EXPECT_TRUE(std::filesystem::is_empty(dir));
}

TEST_F(EndToEnd, FailuresEndWithAMessageAndNonZeroStatus)
{
    struct Case {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"-o", dir + "/missing/folder/x.zkmesh"}, "/missing/folder does not exist"},
        {{dir + "/nothing.obj"}, "cannot read"},
        {{"--preview", "sideways"}, "--preview takes"},
        {{"--levels", "0"}, "--levels takes"},
        {{"--plugin", dir + "/none.so", "-o", dir + "/x.zkmesh"}, "cannot load the plug-in"},
        {{"--frobnicate"}, "unknown option"},
    };
    for (const Case& c : cases) {
        const RunResult run = runZkexport(c.args);
        EXPECT_NE(run.code, 0) << run.output;
        EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
    }
}

TEST_F(EndToEnd, ObjImportKeepsTrianglesAndSplitsMixedFaces)
{
    const std::string obj = dir + "/mixed.obj";
    if (std::FILE* f = std::fopen(obj.c_str(), "w")) {
        std::fputs("o Mixed\nv 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nv 2 0 0\nv 2 1 0\nv 3 0.5 0\n"
                   "f 1 2 3 4\nf 2 5 6 3\nf 5 7 6\n"
                   "o Tris\nv 0 0 1\nv 1 0 1\nv 0 1 1\nf 8 9 10\n",
                   f);
        std::fclose(f);
    }
    const std::string out = dir + "/mixed.zkmesh";
    const RunResult run = runZkexport({obj, "--levels", "1", "-o", out});
    ASSERT_EQ(run.code, 0) << run.output;
    EXPECT_NE(run.output.find("made all quads"), std::string::npos) << run.output;
    const zkparse::File file = zkparse::parseFile(out);
    int64_t triangles = 0;
    for (const zkparse::Voxel& v : file.frames.at(0))
        if (v.flags & 1) triangles += v.find(1)->numElements;
    EXPECT_EQ(triangles, 2 * (4 + 4 + 3) + 1);  // two quads and a triangle split into 11 quads; one triangle
}

TEST_F(EndToEnd, SummaryLooksOnlyAtFilesTheExportCanWrite)
{
    mudbox::Scene scene;
    zkhost::buildDemoScene(scene, 1);
    const std::string out = dir + "/scene.zkmesh";
    const std::vector<std::string> targets = zkhost::exportTargets(out, scene.HighestLevelMeshes());
    std::vector<std::string> expected{out};
    for (const char* o : kObjects) expected.push_back(dir + "/" + o + ".zkmesh");
    EXPECT_EQ(targets, expected);
    // Numbered as the exporter numbers what it exports: a mesh without a
    // geometry is left out and takes no number.
    mudbox::Mesh loose;
    mudbox::Scene unnamed;
    mudbox::Geometry* nameless = unnamed.AddGeometry("", mudbox::MeshData::Grid(1, 1), 1);
    const std::vector<mudbox::Mesh*> meshes{&loose, nameless->HighestLevel()};
    EXPECT_EQ(zkhost::exportTargets(out, meshes), (std::vector<std::string>{out, dir + "/object1.zkmesh"}));

    auto write = [&](const char* name, const char* text) {
        if (std::FILE* f = std::fopen((dir + "/" + name).c_str(), "w")) {
            std::fputs(text, f);
            std::fclose(f);
        }
    };
    write("Crate.zkmesh", "old");
    write("Pyramid.zkmesh", "kept");
    const std::vector<zkhost::FileStamp> before = zkhost::stampFiles(targets);
    // While the export runs another program writes into the same folder.
    write("unrelated.zkmesh", "not ours");
    write("Floor.zkmesh", "new");
    write("Crate.zkmesh", "rewritten");
    EXPECT_EQ(zkhost::changedFiles(before, zkhost::stampFiles(targets)),
              (std::vector<std::string>{dir + "/Crate.zkmesh", dir + "/Floor.zkmesh"}));
}

namespace {

void writeText(const std::string& path, const std::string& text)
{
    if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
}

using replaced_files::readBytes;

// Triangles of the highest levels in the mesh pieces of a file.
int64_t pieceTriangles(const std::string& path)
{
    const zkparse::File file = zkparse::parseFile(path);
    int64_t triangles = 0;
    for (const zkparse::Voxel& v : file.frames.at(0))
        if (v.flags & 1) triangles += v.find(1)->numElements;
    return triangles;
}

// A grid object of n x n quads in OBJ text, its vertices numbered from
// `first` (1-based) and placed at height z.
std::string objGrid(const std::string& name, int n, int first, float z)
{
    std::string t = "o " + name + "\n";
    for (int y = 0; y <= n; ++y)
        for (int x = 0; x <= n; ++x)
            t += "v " + std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(z) + "\n";
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            const int a = first + y * (n + 1) + x;
            t += "f " + std::to_string(a) + " " + std::to_string(a + 1) + " " + std::to_string(a + n + 2) + " " +
                 std::to_string(a + n + 1) + "\n";
        }
    return t;
}

}  // namespace

TEST_F(EndToEnd, AFailedOverwriteKeepsTheOldFileByteForByte)
{
    // The process may write only 8 blocks to any file (4 KiB as sh counts
    // them; writes past that fail with "File too large"): the export fails
    // part-way and the file keeps its old bytes. At one thread and at many.
    const std::string single = dir + "/scene.zkmesh";
    const std::string oldSingle = std::string("an earlier export\0\1", 19);
    for (const char* threads : {"1", "8"}) {
        SCOPED_TRACE(std::string("threads ") + threads);
        writeText(single, oldSingle);
        const RunResult run = runZkexport(
            {"--levels", "3", "-o", single},
            std::string("export ZELK_NUM_THREADS=") + threads + "; ulimit -f 8; trap '' XFSZ");
        EXPECT_EQ(run.code, 1) << run.output;
        EXPECT_NE(run.output.find("export failed"), std::string::npos) << run.output;
        EXPECT_NE(run.output.find("File too large"), std::string::npos) << run.output;
        EXPECT_EQ(readBytes(single), oldSingle);
        EXPECT_EQ(replaced_files::temporaryFiles(dir), 0);
    }
    // Without the limit the same export replaces the file.
    const RunResult run = runZkexport({"--levels", "3", "-o", single});
    ASSERT_EQ(run.code, 0) << run.output;
    EXPECT_GT(pieceTriangles(single), 0);
    EXPECT_EQ(replaced_files::temporaryFiles(dir), 0);
}

TEST_F(EndToEnd, APerObjectExportThatFailsAtALaterObjectReplacesTheFilesBeforeIt)
{
    // Five objects, one file each; the fourth's file is much larger than
    // the others. Under a file-size limit that the first three files fit
    // and the fourth does not, the export fails at the fourth: the first
    // three are replaced by the files an export without the limit writes,
    // and named; the fourth and the fifth keep their old bytes; no
    // temporary file is left. At one thread and at many.
    const std::string obj = dir + "/objects.obj", out = dir + "/out";
    ASSERT_EQ(::mkdir(out.c_str(), 0777), 0);
    const char* const names[] = {"a", "b", "c", "d", "e"};
    const int sides[] = {2, 3, 2, 12, 2};
    std::string text;
    for (int i = 0, first = 1; i < 5; first += (sides[i] + 1) * (sides[i] + 1), ++i)
        text += objGrid(names[i], sides[i], first, float(i));
    writeText(obj, text);
    const std::vector<std::string> args = {"--separate-files", "--levels", "2", obj, "-o", out + "/x.zkmesh"};
    std::vector<std::string> files, fresh;
    for (const char* n : names) files.push_back(out + "/" + n + ".zkmesh");
    {
        const RunResult run = runZkexport(args);
        ASSERT_EQ(run.code, 0) << run.output;
        for (const std::string& f : files) fresh.push_back(readBytes(f));
    }
    // The limit in blocks of 512 bytes, as sh counts them; it holds also
    // where a shell counts blocks of 1024.
    size_t firstThree = 0;
    for (int i = 0; i < 3; ++i) firstThree = std::max(firstThree, fresh[size_t(i)].size());
    const size_t blocks = (firstThree + 511) / 512;
    ASSERT_LT(blocks * 1024, fresh[3].size()) << "the fourth object's file is no longer the one too large";
    const std::string named = "\"" + files[3] + "\": File too large; 3 files were replaced before the failure: \"" +
                              files[0] + "\" to \"" + files[2] + "\" (in the order of the objects)";
    for (const char* threads : {"1", "8"}) {
        SCOPED_TRACE(std::string("threads ") + threads);
        for (size_t i = 0; i < files.size(); ++i) writeText(files[i], "old " + std::string(names[i]));
        const RunResult run = runZkexport(args, std::string("export ZELK_NUM_THREADS=") + threads + "; ulimit -f " +
                                                    std::to_string(blocks) + "; trap '' XFSZ");
        EXPECT_EQ(run.code, 1) << run.output;
        EXPECT_NE(run.output.find(named), std::string::npos) << run.output;
        for (size_t i = 0; i < files.size(); ++i)
            EXPECT_TRUE(readBytes(files[i]) == (i < 3 ? fresh[i] : "old " + std::string(names[i]))) << files[i];
        EXPECT_EQ(replaced_files::temporaryFiles(out), 0);
    }
}

TEST_F(EndToEnd, ThreadCountsOutsideTheRangeAreRefused)
{
    const std::string out = dir + "/threads.zkmesh";
    for (const char* value : {"abc", "0", "-1", "12abc", "200000", "2147483647", "4294967297", "99999999999"}) {
        SCOPED_TRACE(value);
        const RunResult run = runZkexport({"--levels", "1", "-o", out}, "export ZELK_NUM_THREADS=" + quote(value));
        EXPECT_EQ(run.code, 2) << run.output;
        EXPECT_NE(run.output.find(std::string("ZELK_NUM_THREADS=\"") + value + "\""), std::string::npos) << run.output;
        EXPECT_EQ(fileSize(out), -1);
    }
}

// The file is the same on any number of threads: an export whose threads
// cannot be started goes on with those it has, or on its own thread.
TEST_F(EndToEnd, ThreadsThatCannotStartLeaveTheFileAsOnOneThread)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's shadow memory needs more address space than the limit leaves";
#else
    const std::string one = dir + "/one.zkmesh", starved = dir + "/starved.zkmesh";
    const RunResult plain = runZkexport({"--levels", "3", "-o", one}, "export ZELK_NUM_THREADS=1");
    ASSERT_EQ(plain.code, 0) << plain.output;
    // Every new thread asks for a stack of 1 GiB in an address space that has
    // no room for it.
    const RunResult run = runZkexport({"--levels", "3", "-o", starved},
                                      "export ZELK_NUM_THREADS=8; ulimit -s 1048576; ulimit -v 1572864");
    EXPECT_EQ(run.code, 0) << run.output;
    EXPECT_TRUE(readBytes(starved) == readBytes(one)) << fileSize(starved) << " bytes against " << fileSize(one);
#endif
}

// Memory running out while the levels are built or while the file is
// written ends the export with exit 1 and "out of memory", never with an
// abort, and leaves the old file as it was.
TEST_F(EndToEnd, MemoryRunningOutEndsTheExportWithAMessage)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's shadow memory needs more address space than the limits leave";
#else
    const std::string out = dir + "/memory.zkmesh";
    writeText(out, "an earlier file");
    for (const char* limit : {"100000", "120000"}) {
        SCOPED_TRACE(limit);
        const RunResult run = runZkexport({"--levels", "7", "--batch", "-o", out},
                                          std::string("export ZELK_NUM_THREADS=1; ulimit -v ") + limit);
        // "out of memory" printed is a failed export, never exit 0, unless
        // the files were in place and only the summary was left out.
        const bool outOfMemory = run.output.find("out of memory") != std::string::npos &&
                                 run.output.find("summary is left out") == std::string::npos;
        EXPECT_EQ(run.code, outOfMemory ? 1 : 0) << run.output;
        if (run.code != 0) {
            EXPECT_EQ(fileSize(out), 15);   // "an earlier file"
        }
    }
#endif
}

TEST_F(EndToEnd, ObjectsWithTheSameFileNameEachGetAFile)
{
    // The same object name in two files, and names that differ only in
    // characters made safe; nothing exists before the export, so "cancel"
    // as the answer to any overwrite question must not skip an object.
    const std::string a = dir + "/a.obj", b = dir + "/b.obj";
    writeText(a, objGrid("Part", 2, 1, 0) + objGrid("x/y", 3, 10, 1));
    writeText(b, objGrid("Part", 4, 1, 2) + objGrid("x\\y", 1, 26, 3));
    const RunResult run = runZkexport({a, b, "--separate-files", "--levels", "1", "--overwrite", "cancel", "-o",
                                       dir + "/out.zkmesh"});
    ASSERT_EQ(run.code, 0) << run.output;
    EXPECT_NE(run.output.find("4 files"), std::string::npos) << run.output;
    const struct {
        const char* file;
        int64_t triangles;
    } expected[] = {{"Part", 2 * 4}, {"x_y", 2 * 9}, {"Part_2", 2 * 16}, {"x_y_2", 2 * 1}};
    int64_t total = 0;
    for (const auto& e : expected) {
        SCOPED_TRACE(e.file);
        const std::string path = dir + "/" + e.file + ".zkmesh";
        ASSERT_GT(fileSize(path), 0) << run.output;
        EXPECT_EQ(pieceTriangles(path), e.triangles);
        total += pieceTriangles(path);
    }
    EXPECT_EQ(total, 2 * (4 + 9 + 16 + 1));

    // Names longer than a file name may be are shortened, whole characters
    // kept; a control character in a name is shown escaped.
    std::string longName;
    for (int i = 0; i < 200; ++i) longName += "\xc3\xa9";  // 400 bytes of UTF-8
    const std::string c = dir + "/c.obj";
    writeText(c, objGrid(longName, 1, 1, 0) + objGrid("bell\x07name", 1, 5, 1));
    std::filesystem::create_directories(dir + "/long");
    const RunResult again = runZkexport({c, "--separate-files", "--levels", "1", "-o", dir + "/long/out.zkmesh"});
    ASSERT_EQ(again.code, 0) << again.output;
    EXPECT_NE(again.output.find("bell\\x07name"), std::string::npos) << again.output;
    EXPECT_EQ(again.output.find("bell\x07name"), std::string::npos) << again.output;
    int files = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir + "/long")) {
        const std::string name = e.path().filename().string();
        ++files;
        EXPECT_LE(name.size(), 255u);
        EXPECT_EQ(QString::fromUtf8(name.c_str()).toUtf8().toStdString(), name) << "whole UTF-8 characters";
    }
    EXPECT_EQ(files, 2);
}

TEST_F(EndToEnd, TheHostAsksBeforeOverwritingTheChosenFile)
{
    const std::string out = dir + "/scene.zkmesh";
    writeText(out, "keep me");
    RunResult run = runZkexport({"--overwrite", "cancel", "-o", out});
    EXPECT_EQ(run.code, 0) << run.output;
    EXPECT_NE(run.output.find("Kept the existing file"), std::string::npos) << run.output;
    EXPECT_EQ(readBytes(out), "keep me");
    run = runZkexport({"--overwrite", "ok", "-o", out});
    EXPECT_EQ(run.code, 0) << run.output;
    EXPECT_GT(pieceTriangles(out), 0);
}

TEST_F(EndToEnd, BadInputAndOutputAreRefusedWithTheirReason)
{
    const std::string grid = objGrid("Grid", 2, 1, 0);
    auto obj = [&](const std::string& name, const std::string& text) {
        writeText(dir + "/" + name, text);
        return dir + "/" + name;
    };
    // One face of n corners around a circle.
    auto fan = [](int n) {
        std::string t = "o Fan\n";
        for (int i = 0; i < n; ++i) {
            const double a = 6.283185307179586 * i / n;
            t += "v " + std::to_string(std::cos(a)) + " " + std::to_string(std::sin(a)) + " 0\n";
        }
        t += "f";
        for (int i = 1; i <= n; ++i) t += " " + std::to_string(i);
        return t + "\n";
    };
    std::filesystem::create_directories(dir + "/folder.zkmesh");
    const std::string unread = dir + "/unread.obj";
    const std::string notRead = "no faces in " + unread + " (4 lines not read: 2 \"F\" (the first at " + unread +
                                ":4), 1 beginning with a byte-order mark (" + unread + ":5), 1 \"l\" (" + unread +
                                ":7))";
    const own_device::Device device = own_device::make(dir, "null");
    if (device.path.empty()) GTEST_SKIP() << device.why;
    const std::string notRegular = "is not a regular file (" + device.kind + ")";
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int code;
        const char* message;
    } cases[] = {
        {"huge coordinate", {obj("huge.obj", "v 0 0 0\nv 1 0 0\nv 1e999 1 0\nf 1 2 3\n")}, 2,
         "huge.obj:3: vertex 3 has a coordinate that is not a finite number (\"1e999\")"},
        {"nan", {obj("nan.obj", "# x\nv 0 nan 0\nv 1 0 0\nv 1 1 0\nf 1 2 3\n")}, 2, "nan.obj:2: vertex 1 has a coordinate"},
        {"inf", {obj("inf.obj", "v 0 0 0\nv 1 0 -inf\nv 1 1 0\nf 1 2 3\n")}, 2, "(\"-inf\")"},
        {"nan map coordinate", {obj("vt.obj", "v 0 0 0\nv 1 0 0\nv 1 1 0\nvt 0 0\nvt nan 0\nf 1/1 2/2 3/1\n")}, 2,
         "vt.obj:5: texture coordinate 2 has a value that is not a finite number (\"nan\")"},
        {"infinite normal", {obj("vn.obj", "v 0 0 0\nv 1 0 0\nv 1 1 0\nvn inf 0 0\nf 1//1 2//1 3//1\n")}, 2,
         "vn.obj:4: normal 1 has a value that is not a finite number (\"inf\")"},
        {"coordinate beyond single precision", {obj("v39.obj", "v 0 0 0\nv 1e39 0 0\nv 1 1 0\nf 1 2 3\n")}, 2,
         "v39.obj:2: vertex 2 has a coordinate that is not a finite single-precision number (\"1e39\")"},
        {"map coordinate beyond single precision",
         {obj("vt39.obj", "v 0 0 0\nv 1 0 0\nv 1 1 0\nvt 1e39 0\nf 1/1 2/1 3/1\n")}, 2,
         "vt39.obj:4: texture coordinate 1 has a value that is not a finite single-precision number (\"1e39\")"},
        {"normal beyond single precision",
         {obj("vn39.obj", "v 0 0 0\nv 1 0 0\nv 1 1 0\nvn 0 0 -3.5e38\nf 1//1 2//1 3//1\n")}, 2,
         "vn39.obj:4: normal 1 has a value that is not a finite single-precision number (\"-3.5e38\")"},
        // Every value word wholly a decimal number, one row per kind of word.
        {"letters", {obj("w1.obj", "v 0 0 0\nv 1 abc 0\nv 1 1 0\nf 1 2 3\n")}, 2,
         "w1.obj:2: vertex 2 has a coordinate that is not a number (\"abc\")"},
        {"a point alone", {obj("w2.obj", "v 0 0 0\nv 1 0 0\nv 1 1 0\nvt .\nf 1/1 2/1 3/1\n")}, 2,
         "w2.obj:4: texture coordinate 1 has a value that is not a number (\".\")"},
        {"two signs", {obj("w3.obj", "v 0 0 0\nv 1 0 0\nv 1 1 0\nvn 0 0 +-1\nf 1//1 2//1 3//1\n")}, 2,
         "w3.obj:4: normal 1 has a value that is not a number (\"+-1\")"},
        {"an exponent without digits", {obj("w4.obj", "v 0 0 0\nv 1 0 1e\nv 1 1 0\nf 1 2 3\n")}, 2,
         "w4.obj:2: vertex 2 has a coordinate that is not a number (\"1e\")"},
        {"a hexadecimal number", {obj("w5.obj", "v 0 0 0\nv 1 0 0\nv 1 1 0\nvt 0 0x1p3\nf 1/1 2/1 3/1\n")}, 2,
         "w5.obj:4: texture coordinate 1 has a value that is not a number (\"0x1p3\")"},
        {"a number with letters after it", {obj("w6.obj", "v 0 0 0\nv 1 0 0\nv 1 1 0 1 12abc 1\nf 1 2 3\n")}, 2,
         "w6.obj:3: vertex 3 has a value that is not a number (\"12abc\")"},
        {"a decimal comma", {obj("w7.obj", "v 0 0 0\nv 1,5 0 0\nv 1 1 0\nf 1 2 3\n")}, 2,
         "w7.obj:2: vertex 2 has a coordinate that is not a number (\"1,5\")"},
        {"a comment sign inside a word", {obj("w9.obj", "v 0 0 0\nv 1 0 0\nv 1 1 1#2\nf 1 2 3\n")}, 2,
         "w9.obj:3: vertex 3 has a coordinate that is not a number (\"1#2\")"},
        {"a missing coordinate", {obj("w8.obj", "v 0 0 0\nv 0 5\nv 1 1 0\nf 1 2 3\n")}, 2,
         "w8.obj:2: vertex 2 has 2 coordinates; a vertex needs three"},
        // Every corner whole indices in one of the four forms.
        {"an exponent as a corner", {obj("c1.obj", "v 0 0 0\nv 1 0 0\nv 1 1 0\nf 1 2 1e3\n")}, 2,
         "c1.obj:4: face 1 has a corner that is not v, v/vt, v//vn or v/vt/vn with whole-number indices (\"1e3\")"},
        {"a fraction as a map index", {obj("c2.obj", "v 0 0 0\nv 1 0 0\nv 1 1 0\nvt 0 0\nf 1/1 2/1.5 3/1\n")}, 2,
         "c2.obj:5: face 1 has a corner that is not v, v/vt, v//vn or v/vt/vn with whole-number indices (\"2/1.5\")"},
        {"a corner ending in a slash", {obj("c3.obj", "v 0 0 0\nv 1 0 0\nv 1 1 0\nvt 0 0\nf 1/1 2/ 3/1\n")}, 2,
         "(\"2/\")"},
        // A side two faces have in the same direction (faces numbered as in
        // the file, a short one among them).
        {"a repeated face", {obj("twice.obj", "v 0 0 0\nv 1 0 0\nv 1 1 0\nf 1 2\nf 1 2 3\nf 2 3 1\n")}, 2,
         "twice.obj:6: face 3 repeats face 2 (line 5)"},
        {"a side twice in one direction",
         {obj("side.obj", "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nv 1 -1 0\nf 1 2 3 4\nf 1 2 5\n")}, 2,
         "side.obj:7: face 2 has a side in the same direction as face 1 (line 6)"},
        // A continued line names the line of the word, also where the word
        // begins the next line, after CR LF, and on the third line of one;
        // the lines after it are named as the file numbers them, and so does
        // the reader in its own messages.
        {"a word on a continued line", {obj("cont.obj", "v 0 0 0\nv 1 \\\n abc 0\nv 1 1 0\nf 1 2 3\n")}, 2,
         "cont.obj:3: vertex 2 has a coordinate that is not a number (\"abc\")"},
        {"a word beginning a continuing line", {obj("cont2.obj", "v 0 0 0\nv 1 \\\nabc 0\nv 1 1 0\nf 1 2 3\n")}, 2,
         "cont2.obj:3: vertex 2 has a coordinate that is not a number (\"abc\")"},
        {"a word on a line continued after CR LF",
         {obj("cont3.obj", "v 0 0 0\r\nv 1 \\\r\n0 \\\r\nabc\r\nv 1 1 0\r\nf 1 2 3\r\n")}, 2,
         "cont3.obj:4: vertex 2 has a coordinate that is not a number (\"abc\")"},
        {"a line after continued lines",
         {obj("cont4.obj", "v 0 \\\r\n0 0\r\nv 1 \\\n0 \\\n0\nv 1 1 0\r\nf 1 2 3 \\\r\n\r\nf 1 2 x\n")}, 2,
         "cont4.obj:9: face 2 has a corner"},
        // The reader ends lines at a lone "\r" too: each is checked.
        {"lines ended by CR", {obj("cr.obj", "v 0 0 0\rv 1 nan 0\rv 1 1 0\rf 1 2 3\r")}, 2,
         "cr.obj:2: vertex 2 has a coordinate that is not a finite number (\"nan\")"},
        {"face of 300 corners", {obj("big.obj", fan(300))}, 2,
         "big.obj:302: face 1 has 300 corners; faces of at most 255 corners can be imported"},
        {"all faces too short", {obj("short.obj", "v 0 0 0\nv 1 0 0\nf 1 2\nf\n")}, 2,
         "short.obj (2 faces dropped: 2 with fewer than three corners (the first on line 3))"},
        {"faces only in statements not read",
         {obj("unread.obj", "v 0 0 0\nv 1 0 0\nv 1 1 0\nF 1 2 3\n\xef\xbb\xbf" "f 1 2 3\nF 1 3 2\nl 1 2 # edge\n")}, 2,
         notRead.c_str()},
        // Every element line gives one element: a bare keyword is an element
        // without values.
        {"a bare v", {obj("bare1.obj", "v\nv 0 0 0\nv 1 0 0\nv 1 1 0\nf 2 3 4\n")}, 2,
         "bare1.obj:1: vertex 1 has no coordinate; a vertex needs three"},
        {"a v of spaces", {obj("bare2.obj", "v 0 0 0\nv   \nv 1 0 0\nv 1 1 0\nf 1 3 4\n")}, 2,
         "bare2.obj:2: vertex 2 has no coordinate"},
        {"a bare vt", {obj("bare3.obj", "v 0 0 0\nv 1 0 0\nv 1 1 0\nvt 0 0\nvt\nvt 1 1\nf 1/1 2/2 3/3\n")}, 2,
         "bare3.obj:5: texture coordinate 2 has no value; it needs at least one"},
        {"a bare vn", {obj("bare4.obj", "v 0 0 0\nv 1 0 0\nv 1 1 0\nvn\nf 1//1 2//1 3//1\n")}, 2,
         "bare4.obj:4: normal 1 has no value; a normal needs three"},
        // A NUL byte would end its line for the reader: it is refused
        // outside a comment.
        {"a NUL byte in a face", {obj("nul1.obj", std::string("v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nf 1 2 3") + '\0' + " 4\n")},
         2, "nul1.obj:5: the line holds a NUL byte (\"3\\x00\")"},
        {"a NUL byte before a vertex", {obj("nul2.obj", std::string("v 0 0 0\nv 1 0 0\n") + '\0' + "v 1 1 0\nf 1 2 3\n")}, 2,
         "nul2.obj:3: the line holds a NUL byte (\"\\x00v\")"},
        // Every index of every corner inside its list.
        {"a vertex index past the list", {obj("bad.obj", "v 0 0 0\nv 1 0 0\nv 1 1 0\nf 1 2 3\nf 2 3 9\nf 1 2 4\n")}, 2,
         "bad.obj:5: face 2 has a corner outside the vertex list (\"9\"): the file has 3 vertices"},
        {"a map index past the list",
         {obj("map1.obj", "v 0 0 0\nv 1 0 0\nv 1 1 0\nvt 0 0\nvt 1 0\nf 1/1 2/2 3/9\nf 1 2 3\n")}, 2,
         "map1.obj:6: face 1 has a corner outside the texture coordinate list (\"3/9\"): the file has 2 texture "
         "coordinates"},
        {"map indices without map coordinates", {obj("map2.obj", "v 0 0 0\nv 1 0 0\nv 1 1 0\nf 1/1 2/1 3/1\n")}, 2,
         "map2.obj:4: face 1 has a corner outside the texture coordinate list (\"1/1\"): the file has 0 texture "
         "coordinates"},
        {"a normal index past the list", {obj("nrm.obj", "v 0 0 0\nv 1 0 0\nv 1 1 0\nvn 0 0 1\nf 1//1 2//2 3//1\n")}, 2,
         "nrm.obj:5: face 1 has a corner outside the normal list (\"2//2\"): the file has 1 normal"},
        {"index 0", {obj("zero.obj", "v 0 0 0\nv 1 0 0\nv 1 1 0\nf 1 2 0\n")}, 2,
         "zero.obj:4: face 1 has a corner outside the vertex list (\"0\"): indices count from 1"},
        {"an index counted back past the first",
         {obj("back.obj", "v 0 0 0\nv 1 0 0\nf -1 -2 -3\nv 1 1 0\nf 1 2 3\n")}, 2,
         "back.obj:3: face 1 has a corner outside the vertex list (\"-3\"): 2 vertices come before the face"},
        {"one index beyond 32 bits", {obj("wide1.obj", "v 0 0 0\nv 1 0 0\nv 1 1 0\nf 1 2 4294967297\nf 1 2 3\n")}, 2,
         "wide1.obj:4: face 1 has a corner outside the vertex list (\"4294967297\"): beyond the reader's 32-bit "
         "indices"},
        {"two indices beyond 32 bits in one face",
         {obj("wide2.obj", "v 0 0 0\nv 1 0 0\nv 1 1 0\nf 1 2 3\nf 1 4294967298 4294967299\nf 1 3 2\n")}, 2,
         "wide2.obj:5: face 2 has a corner outside the vertex list (\"4294967298\"): beyond the reader's 32-bit "
         "indices"},
        {"a folder as input", {dir}, 2, "it is a folder"},
        {"a missing input", {dir + "/none.obj"}, 2, "No such file or directory"},
        {"a folder as output", {"-o", dir + "/folder.zkmesh"}, 2, "is a folder; give a file name"},
        {"a folder as output, no ending", {"-o", dir + "/folder"}, 2, "is a folder"},
        {"a device as output", {"-o", device.path}, 2, notRegular.c_str()},
        {"the input as output", {obj("same.zkmesh", grid), "-o", dir + "/same.zkmesh"}, 2, "is the input file"},
        {"a missing output folder", {"-o", dir + "/missing/x.zkmesh"}, 2, "/missing does not exist"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = c.args;
        if (std::find(args.begin(), args.end(), "-o") == args.end()) args.insert(args.end(), {"-o", dir + "/o.zkmesh"});
        const RunResult run = runZkexport(args);
        EXPECT_EQ(run.code, c.code) << run.output;
        EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
        EXPECT_EQ(fileSize(dir + "/o.zkmesh"), -1);
    }
    EXPECT_EQ(readBytes(dir + "/same.zkmesh"), grid);
    // An input in a folder that does not exist is said to be missing, not
    // the output named after it in that folder.
    const RunResult beside = runZkexport({dir + "/missing/none.obj"});
    EXPECT_EQ(beside.code, 2) << beside.output;
    EXPECT_NE(beside.output.find(dir + "/missing/none.obj: No such file or directory"), std::string::npos)
        << beside.output;

    // Faces dropped among good ones are counted and named by their lines,
    // and lines not read on stderr by their places; a face of 255 corners is
    // imported whole (split into 255 quads).
    const std::string fan255 =
        fan(255) + "v 5 5 0\nv 6 5 0\nv 6 6 0\nf 1 2\nf 256 257 256\nf 256 257 258\ncurv 0 1 1 2\n";
    const std::string out = dir + "/fan.zkmesh";
    const RunResult run = runZkexport({obj("fan.obj", fan255), "--levels", "1", "-o", out});
    ASSERT_EQ(run.code, 0) << run.output;
    EXPECT_NE(run.output.find("2 faces dropped: 1 with fewer than three corners (line 261), 1 using a vertex twice (line "
                              "262)"),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("zkexport: " + dir + "/fan.obj: 1 line not read: 1 \"curv\" (" + dir + "/fan.obj:264)\n"),
              std::string::npos)
        << run.output;
    EXPECT_EQ(pieceTriangles(out), 2 * (255 + 3));
}

// Lines ("l") and points ("p") are not read, whatever they hold: none
// stops the file, each is counted with its place, also after continued
// lines (named as the file numbers them), and the faces are exported.
TEST_F(EndToEnd, ObjLinesAndPointsNeverStopTheFile)
{
    const std::string head = "v 0 0 \\\n0\nv 1 0 \\\r\n0\nv 1 1 0\nf 1 2 \\\n\\\n3\n";  // 8 lines
    const char* const statements[] = {"l 1 0", "l 0 1", "l a b", "l 1/x 2", "l 1 99", "p 0", "p x", "p -9 # far"};
    const std::string obj = dir + "/lines.obj", out = dir + "/lines.zkmesh";
    for (const char* statement : statements) {
        SCOPED_TRACE(statement);
        std::filesystem::remove(out);
        writeText(obj, head + statement + "\n");
        const RunResult run = runZkexport({obj, "--levels", "1", "-o", out});
        ASSERT_EQ(run.code, 0) << run.output;
        const std::string keyword(statement, 1);
        EXPECT_NE(run.output.find("zkexport: " + obj + ": 1 line not read: 1 \"" + keyword + "\" (" + obj + ":9)\n"),
                  std::string::npos)
            << run.output;
        EXPECT_EQ(pieceTriangles(out), 1);
    }
}

// Files from other programs: a byte-order mark before the first line, lines
// continued with "\\", comments (one ending in "\\", which continues nothing,
// and comments after values and corners) and "fo" faces read as the plain
// file. Both use the forms the format allows: a fourth value and colours
// after a vertex's coordinates, map coordinates of one to three values,
// every corner form and indices counted back from the end.
TEST_F(EndToEnd, ObjWithAByteOrderMarkContinuedLinesAndCommentsExportsAsThePlainFile)
{
    const std::string plain = "o Sheet\n"
                              "v 0 0 0 1\nv 1 0 0 0.5 0.25 1\nv 1 1 0\nv 0 1 0 1.0\nv 2 0 0\nv 2 1 0\n"
                              "vt 0\nvt 1 0 0\nvt 1 1\nvt 0 1\nvt 2 0\nvt 2 1\nvn 0 0 1\n"
                              "f 1/1/1 2/2/1 3/3/1 4/4/1\nf 2/2 5/5 6/6 3/3\n"
                              "o Strip\nv 3 0 0\nv 4 0 0\nv 4 1 0\nv 3 1 0\n"
                              "f -4//1 -3//1 -2//1\nf 7 9 10\n";
    const std::string other = "\xef\xbb\xbfo Sheet\n"
                              "v 0 0 0 1\nv 1 0 0 \\\n0.5 0.25 1\nv 1 1 0\nv 0 1 0 1.0 # w\nv 2 0 0\nv 2 1 0\n"
                              "vt 0\nvt 1 0 0\nvt 1 1\t#uv\nvt 0 1\nvt 2 0\nvt 2 1\nvn 0 0 1 #\n"
                              "f 1/1/1 2/2/1 \\\n3/3/1 \\\n4/4/1\r\n# made in C:\\models\\\nfo 2/2 5/5 6/6 3/3 # one face\n"
                              "o Strip\nv 3 0 0\nv 4 0 0\nv 4 1 0\nv 3 1 0\n"
                              "f -4//1 \\\r\n-3//1 -2//1 # \\\nf 7 9 10\n";
    writeText(dir + "/plain.obj", plain);
    writeText(dir + "/other.obj", other);
    for (const char* name : {"plain", "other"}) {
        SCOPED_TRACE(name);
        const RunResult run = runZkexport({dir + "/" + name + ".obj", "--levels", "1", "-o", dir + "/" + name + ".zkmesh"});
        ASSERT_EQ(run.code, 0) << run.output;
        EXPECT_EQ(run.output.find("dropped"), std::string::npos) << run.output;
        EXPECT_EQ(run.output.find("not read"), std::string::npos) << run.output;
        EXPECT_EQ(pieceTriangles(dir + "/" + name + ".zkmesh"), 2 * 2 + 2);
    }
    EXPECT_EQ(readBytes(dir + "/other.zkmesh"), readBytes(dir + "/plain.zkmesh"));
}

// The OBJ reader holds indices in 32 bits: a face index beyond that range is
// outside its list, never wrapped onto an element (nor onto 0, which the
// reader refuses). The file is refused with the line and the first such
// corner, one or several in a face.
TEST_F(EndToEnd, ObjIndicesBeyondThirtyTwoBitsAreOutsideTheirLists)
{
    const std::string head = "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nvt 0 0\nvt 1 0\nvt 1 1\nvt 0 1\nvn 0 0 1\n"
                             "f 1/1/1 2/2/1 3/3/1\n";
    const struct {
        const char* face;
        const char* corner;  // the corner named; null when the face is imported
        const char* list;
    } cases[] = {
        {"f 1/1 3/3 4294967300/4", "4294967300/4", "vertex"},  // would be vertex 4
        {"f 1/1 3/3 99999999999999999999/4", "99999999999999999999/4", "vertex"},
        {"f 1/1 3/3 -4294967297/4", "-4294967297/4", "vertex"},  // would be -1, the last vertex
        {"f 1/1 3/3 4294967296/4", "4294967296/4", "vertex"},    // would be 0
        {"f 1/1 3/3 4/4294967298", "4/4294967298", "texture coordinate"},  // would be map coordinate 2
        {"f 1/1/1 3/3/1 4/4/4294967296", "4/4/4294967296", "normal"},      // would be 0
        {"f 1/1 4294967300/3 4294967301/4", "4294967300/3", "vertex"},
        {"f 4294967299/1 4294967300/3 4294967301/4", "4294967299/1", "vertex"},
        {"f 1/1 3/3 4294967300/4294967301", "4294967300/4294967301", "vertex"},
        {"f 1/1 3/3 4/4", nullptr, nullptr},
        {"f 1/1 3/3 0000000000004/00000000000004", nullptr, nullptr},  // leading zeros are no digits
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.face);
        const std::string obj = dir + "/wide.obj", out = dir + "/wide.zkmesh";
        std::filesystem::remove(out);
        writeText(obj, head + c.face + "\nv 2 2 0\nf 3 5 4\n");
        const RunResult run = runZkexport({obj, "--levels", "1", "-o", out});
        if (c.corner) {
            EXPECT_EQ(run.code, 2) << run.output;
            EXPECT_NE(run.output.find("wide.obj:11: face 2 has a corner outside the " + std::string(c.list) + " list (\"" +
                                      c.corner + "\"): beyond the reader's 32-bit indices"),
                      std::string::npos)
                << run.output;
            EXPECT_EQ(fileSize(out), -1);
            continue;
        }
        ASSERT_EQ(run.code, 0) << run.output;
        const zkparse::File file = zkparse::parseFile(out);
        int64_t triangles = 0;
        for (const zkparse::Voxel& v : file.frames.at(0))
            if (v.flags & 1) triangles += v.find(1)->numElements;
        EXPECT_EQ(triangles, 3);
    }

    // A material library is not read: the import uses none, and this one
    // would never end.
    writeText(dir + "/mtl.obj", "mtllib /dev/zero\n" + head);
    const RunResult run = runZkexport({dir + "/mtl.obj", "--levels", "1", "-o", dir + "/mtl.zkmesh"}, "ulimit -t 60");
    EXPECT_EQ(run.code, 0) << run.output;
}

// Names are the user's bytes, also where they are not UTF-8: the default
// output beside the input and a name given with -o are written as given.
TEST_F(EndToEnd, FileNamesKeepTheirBytes)
{
    const std::string obj = dir + "/bad\xff\xfename.obj";
    writeText(obj, "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n");
    const struct {
        std::vector<std::string> args;
        std::string written;
    } cases[] = {
        {{obj}, dir + "/bad\xff\xfename.zkmesh"},
        {{obj, "-o", dir + "/\xe9t\xe9"}, dir + "/\xe9t\xe9.zkmesh"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.written);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--levels", "1"});
        const RunResult run = runZkexport(args);
        EXPECT_EQ(run.code, 0) << run.output;
        EXPECT_EQ(pieceTriangles(c.written), 1);
    }
    for (const auto& e : std::filesystem::directory_iterator(dir))
        EXPECT_EQ(e.path().filename().string().find("\xef\xbf\xbd"), std::string::npos) << e.path();
}
