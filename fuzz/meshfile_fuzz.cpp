// Fuzz target over the proxy-mesh file reader: the header check, the table
// parse, voxel blocks at every table entry and at the start of the input,
// and an append to the input; then the input as a file on disk, opened
// through DefMeshFile with every voxel of every frame loaded whole, for a
// view, at a fixed level and as stored (levels included, then checked as a
// conversion would cut it), and an append onto it through a file stream.
// Any crash, sanitizer report or leak is a finding; so is a file that a
// finished append leaves unreadable.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <string>

#include <unistd.h>

#include "foundation/streams/stream.h"
#include "foundation/process/machine.h"
#include "meshfile/reading/meshfile.h"
#include "meshfile/format/meshfile_format.h"
#include "meshfile/cutting/voxel_check.h"
#include "tests/meshfile/memstream.h"

namespace {

class NoVoxels : public ZkUtils::MeshInterface {
public:
    int getNumVoxels() override { return 0; }
    ZkUtils::StaticBox& getVoxelBBox(ZkUtils::StaticBox& out, int) override { return out; }
    uint32_t getVoxelFlags(int) override { return 0; }
    MeshVoxel* getVoxel(int, uint64_t*) override { return nullptr; }
    void releaseVoxel(MeshVoxel*, uint64_t*) override {}
};

void readVoxelAt(MemStream& s, uint64_t offset, float distance, float timeOffset)
{
    if (s.seek(int64_t(offset)) != 0) return;
    MeshVoxel v;
    v.distance = distance;
    ErrorChain err;
    if (v.readFromStream(&s, timeOffset, nullptr, nullptr, nullptr, &err)) {
        // Touch what a caller would touch.
        (void)v.getMemUsage();
        (void)v.getGeometryType();
        TransformKey k;
        (void)v.getTransform(k, 0.5f);
        int ref;
        (void)v.getVoxelReference(ref);
    } else if (v.numChannels != 0) {
        std::abort();  // a failed voxel must stay empty
    }
}

class FuzzView : public ViewParams {
public:
    float fov, image;
    ZkUtils::Vector camera;
    FuzzView(float f, float i, float c) : fov(f), image(i), camera{c, c * 0.5f, -c} {}
    void getLevelView(float* f, float* i, ZkUtils::Vector* c, const bool*) override
    {
        *f = fov;
        *i = image;
        *c = camera;
    }
};

class AnyName : public MaterialResolver {
public:
    void resolve(MaterialBinding& out, const CharString& name) override { out.value = name.length(); }
};

// The input written to a file of this process's own.
const std::string& scratchPath()
{
    static const std::string path = [] {
        char folder[4096];
        tempDir(folder, sizeof folder);
        return std::string(folder) + "/zk_fuzz_meshfile_" + std::to_string(::getpid()) + ".zkmesh";
    }();
    return path;
}

bool writeFile(const std::vector<unsigned char>& bytes)
{
    PFileStream out;
    if (out.create(scratchPath().c_str(), 0) != 0) return false;
    int written = 0;
    const bool ok = bytes.empty() || (out.write(bytes.data(), int(bytes.size()), &written) == 0 &&
                                      written == int(bytes.size()));
    return out.close() == 0 && ok;
}

// Every voxel of every frame, whole, for a view and at a fixed level.
void loadEverything(const uint8_t* data, size_t size)
{
    DefMeshFile file;
    if (!file.open(scratchPath().c_str())) return;
    const uint8_t k = size ? data[size / 2] : 0;
    FuzzView view(float(k) * 0.01f, float(k % 7), float(k % 13) - 3.0f);
    AnyName resolver;
    file.setMaterialResolver(&resolver);
    int budget = 64;
    for (int pass = 0; pass < 4; ++pass) {
        const int fixedLevel = pass == 2 ? 1 + k % 4 : 0;
        file.setLevelLoading(&fixedLevel);
        file.setStoredLevels(pass == 3);
        for (int f = 0; f < file.getNumFrames() && budget > 0; ++f) {
            file.setCurrentFrame(float(f) + 0.25f);
            for (int i = 0; i < file.getNumVoxels() && budget > 0; ++i, --budget) {
                MeshVoxel* v = file.getVoxelView(i, nullptr, pass == 1 ? &view : nullptr);
                ErrorChain err = file.getVoxelError(i);
                if (!v) std::abort();  // an entry always gives a voxel
                if (err && v->numChannels != 0) std::abort();  // a failed voxel is empty
                (void)v->getMemUsage();
                if (pass == 3 && !err) {
                    // As a conversion takes it: levels as stored, then cut.
                    ZkUtils::StaticBox box;
                    file.getVoxelBBox(box, i);
                    (void)ZkUtils::checkVoxelForWriting(v, box, file.getVoxelFlags(i));
                }
                file.releaseVoxel(v, nullptr);
            }
        }
    }
    MaterialBinding b;
    file.getMaterialBinding(b, 0, k);
    float offset = 0;
    MeshFileParams params;
    params.frameOffsetOut = &offset;
    file.setParams(&params);
}

// An append onto the file on disk leaves it readable.
void appendToFile()
{
    PFileStream s;
    if (s.create(scratchPath().c_str(), 1) != 0) return;
    NoVoxels src;
    if (IncrementalSaveState* st = src.incrementalSave_begin(&s, 1)) {
        if (src.incrementalSave_end(st) != 1) std::abort();
        VoxelTableList tables;
        if (!readMeshFileTables(&s, tables, nullptr)) std::abort();
    }
    s.close();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::vector<unsigned char> bytes(data, data + size);
    const float distance = size ? float(data[size - 1]) : 0.0f;

    {
        MemStream s(bytes);
        (void)checkMeshFileHeader(&s);
    }
    {
        // The input as one voxel block.
        MemStream s(bytes);
        readVoxelAt(s, 0, distance, 0.5f);
        MeshChannel ch;
        ch.init(1, size > 8 ? int(size / 2) : 0, 41, 0, size & 1 ? CHF_COMPRESSED : 0, false);
        s.seek(0);
        if (MeshChannel::readData(nullptr, &s, &ch, false)) ch.freeData();
        ch.freeData();
    }
    {
        // The input as a whole file: tables, then every voxel they list.
        MemStream s(bytes);
        VoxelTableList tables;
        ErrorChain err;
        if (readMeshFileTables(&s, tables, &err)) {
            int budget = 64;
            for (int f = 0; f < tables.frames.count && budget > 0; ++f)
                for (int i = 0; i < tables.frames.data[f]->count && budget > 0; ++i, --budget)
                    readVoxelAt(s, tables.frames.data[f]->data[i].offset, distance, 0.0f);
        }
    }
    {
        // An append that adds nothing still leaves a readable file.
        MemStream s(bytes);
        NoVoxels src;
        if (IncrementalSaveState* st = src.incrementalSave_begin(&s, 1)) {
            if (src.incrementalSave_end(st) != 1) std::abort();
            VoxelTableList tables;
            if (!readMeshFileTables(&s, tables, nullptr)) std::abort();
        }
    }
    if (writeFile(bytes)) {
        loadEverything(data, size);
        appendToFile();
    }
    return 0;
}
