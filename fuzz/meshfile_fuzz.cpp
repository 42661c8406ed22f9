// Fuzz target over the proxy-mesh file reader: the header check, the table
// parse, voxel blocks at every table entry and at the start of the input,
// and an append to the input. Any crash, sanitizer report or leak is a
// finding; so is a file that a finished append leaves unreadable.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "meshfile/meshfile_format.h"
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
    return 0;
}
