// Mesh channels and voxels: allocation, lookup, sorting, transforms, memory
// accounting and release. The file-format side (writeToStream,
// readFromStream, readData, checksum) is in meshfile_format.cpp.
#include "meshfile/voxels/meshvoxel.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

// ---------------------------------------------------------------- MeshChannel

void MeshChannel::init(int elementSize_, int numElements_, uint16_t id_, uint16_t depId_,
                       uint32_t flags_, bool alloc)
{
    elementSize = elementSize_;
    numElements = numElements_;
    id = id_;
    depId = depId_;
    flags = flags_;
    // Data is reset without freeing, so a caller that held owned data calls freeData first, as
    // replaceData does; with alloc false, data stays null.
    data = nullptr;
    if (alloc) allocData();
}

void MeshChannel::initString(uint16_t id_, const char* text)
{
    // A null text leaves the channel as it was.
    if (!text) return;
    const size_t len = std::strlen(text);
    // One element whose size counts the terminating zero: "abc" gives elementSize 4 and
    // numElements 1.
    init(int(len + 1), 1, id_, 0, CHF_WHOLE, true);
    std::memcpy(data, text, len + 1);
}

uint64_t MeshChannel::dataSize() const
{
    // A zero or negative size or count gives 0, never a negative product.
    if (elementSize <= 0 || numElements <= 0) return 0;
    return uint64_t(elementSize) * uint64_t(numElements);
}

void MeshChannel::allocData()
{
    // Existing data is kept, never reallocated, even when the size has changed.
    if (data) return;
    const uint64_t size = dataSize();
    // malloc(0) may give null; keep a real pointer so that "has data" holds.
    data = std::malloc(size ? size_t(size) : 1);
    if (!data) throw std::bad_alloc();
    flags |= CHF_OWNS_DATA;
}

void MeshChannel::freeData()
{
    // Borrowed data, without CHF_OWNS_DATA, is only dropped, not freed.
    if (flags & CHF_OWNS_DATA) std::free(data);
    data = nullptr;
}

uint64_t MeshChannel::getMemUsage() const
{
    return data ? sizeof(MeshChannel) + dataSize() : sizeof(MeshChannel);
}

// ------------------------------------------------------------------ MeshVoxel

MeshVoxel::MeshVoxel() : renderData(new VoxelRenderData) {}

MeshVoxel::~MeshVoxel()
{
    freeChannels();
    delete renderData;
    renderData = nullptr;
}

void MeshVoxel::reset()
{
    // Unlike freeChannels, this forgets the channel array and its data without freeing either.
    channels = nullptr;
    numChannels = 0;
    sorted = 0;
    if (renderData) renderData->releaseGeometry();
    view = nullptr;
    useLevel = false;
    chosenLevel = -1;
    numLevels = 0;
    distance = 0.0f;
    pointCloud = nullptr;
    pointLevelState = nullptr;
}

void MeshVoxel::freeChannels()
{
    // The bulk block is freed before the per-channel data.
    if (renderData) renderData->freeBulkBlock();
    for (int i = 0; i < numChannels; ++i) channels[i].freeData();
    delete[] channels;
    channels = nullptr;
    numChannels = 0;
    sorted = 0;
    if (renderData) renderData->releaseGeometry();
    renderUseCount = 0;
    chosenLevel = -1;
    numLevels = 0;
    delete pointCloud;
    pointCloud = nullptr;
    delete pointLevelState;  // frees its accelerator
    pointLevelState = nullptr;
}

MeshChannel* MeshVoxel::getChannel(int id) const
{
    // Unsorted lookup is a linear scan, and the first channel with the id wins.
    if (!sorted) {
        for (int i = 0; i < numChannels; ++i)
            if (int(channels[i].id) == id) return &channels[i];
        return nullptr;
    }
    // The search keeps channels[lo].id <= id < channels[hi].id and ends at the last channel whose
    // id is at most the one sought. With ids 0, 1, 4, 1000 and a search for 2, lo reaches 1 and hi
    // reaches 2; id 1 is not 2, so the result is null.
    int lo = -1;
    int hi = numChannels;
    while (hi - lo > 1) {
        const int mid = (lo + hi) / 2;
        if (id < int(channels[mid].id))
            hi = mid;
        else
            lo = mid;
    }
    if (lo >= 0 && int(channels[lo].id) == id) return &channels[lo];
    return nullptr;
}

MeshChannel* MeshVoxel::getMapChannel(int index) const
{
    // Index -1 means the map-vertex channel with the lowest id from 1000 to 1999, whatever the
    // sort state.
    if (index != -1) return getChannel(CH_MAP_VERTICES + index);
    MeshChannel* best = nullptr;
    for (int i = 0; i < numChannels; ++i) {
        const int id = channels[i].id;
        if (id >= 1000 && id <= 1999 && (!best || id < int(best->id))) best = &channels[i];
    }
    return best;
}

MeshChannel* MeshVoxel::getMapChannelByConvention(int index, int mode) const
{
    // A negative index or mode -1 skips the convention.
    if (index < 0 || mode == -1) return getMapChannel(index);
    // When map 0 exists, mode 1 shifts index 2 to map 1 (index 0 stays); when it is absent, mode 0
    // shifts index 0 to map 1.
    if (getChannel(CH_MAP_VERTICES)) {
        if (mode == 1 && index > 0) --index;
    } else if (mode == 0) {
        ++index;
    }
    return getChannel(CH_MAP_VERTICES + index);
}

void MeshVoxel::sortChannels()
{
    // std::sort is not stable, so channels that share an id end in unspecified order; sorted is
    // set even with 0 or 1 channels, which turns getChannel to binary search.
    if (numChannels > 1)
        std::sort(channels, channels + numChannels,
                  [](const MeshChannel& a, const MeshChannel& b) { return a.id < b.id; });
    sorted = 1;
}

uint64_t MeshVoxel::getMemUsage() const
{
    uint64_t total = sizeof(MeshVoxel);
    for (int i = 0; i < numChannels; ++i) total += channels[i].getMemUsage();
    if (renderData) {
        total += sizeof(VoxelRenderData);
        if (renderData->geometry) {
            if (ZkUtils::GeomTreeBase* tree = renderData->geometry->getTree())
                total += tree->getMemUsage();
        }
    }
    if (pointCloud) total += pointCloud->getMemUsage();
    if (pointLevelState) total += pointLevelState->getMemUsage();
    return total;
}

int MeshVoxel::getGeometryType() const
{
    // Checked in this order, and the first complete set of channels decides the type.
    if (getChannel(CH_VERTICES) && getChannel(CH_FACES)) return 1;
    if (getChannel(CH_HAIR_VERTICES) && getChannel(CH_HAIR_STRANDS) && getChannel(CH_HAIR_WIDTHS))
        return 2;
    if (getChannel(CH_PARTICLE_POSITIONS) && getChannel(CH_PARTICLE_WIDTHS)) return 3;
    return 0;
}

static_assert(sizeof(TransformKey) == 64, "a transform key takes 64 bytes in its channel");

bool MeshVoxel::getTransform(TransformKey& out, float t) const
{
    if (!(t >= 0.0f && t <= 1.0f)) return false;  // also rejects NaN
    const MeshChannel* ch = getChannel(CH_TRANSFORMS);
    // Keys are indexed as 64-byte records: anything else is not a transform channel.
    if (!ch || ch->numElements <= 0 || !ch->data || ch->elementSize != int(sizeof(TransformKey)))
        return false;
    const int n = ch->numElements;
    const unsigned char* base = static_cast<const unsigned char*>(ch->data);
    // Each key is copied out with memcpy, so the channel bytes need no TransformKey alignment.
    auto key = [base](int i) {
        TransformKey k;
        std::memcpy(static_cast<void*>(&k), base + size_t(i) * sizeof(TransformKey), sizeof k);
        return k;
    };
    // t = 0 takes the first key without interpolating.
    if (t == 0.0f) {
        out = key(0);
        return true;
    }
    // With 5 keys and t = 0.6, scaled is 2.4 and b is 2, so keys 2 and 3 blend at about 0.4. With
    // t = 1, b = 4 = n - 1, which takes the last key; with a single key, b = 0 also takes key 0.
    const float scaled = float(n - 1) * t;
    const int b = int(scaled);
    if (b < n - 1)
        out = interpolateTransform(key(b), key(b + 1), double(scaled - float(b)));
    else
        out = key(n - 1);
    return true;
}

namespace {

bool firstInt(const MeshChannel* ch, int& out)
{
    // At least one element, at least int-sized, is needed; only its first int is read.
    if (!ch || ch->numElements < 1 || !ch->data || ch->elementSize < int(sizeof(int))) return false;
    std::memcpy(&out, ch->data, sizeof(int));
    return true;
}

void* dataOf(const MeshChannel* ch) { return ch ? ch->data : nullptr; }
int countOf(const MeshChannel* ch) { return ch ? ch->numElements : 0; }

} // namespace

bool MeshVoxel::getVoxelReference(int& out) const
{
    return firstInt(getChannel(CH_VOXEL_REFERENCE), out);
}

bool MeshVoxel::getChannel50Value(int& out) const { return firstInt(getChannel(50), out); }

void* MeshVoxel::getVertexData() const { return dataOf(getChannel(CH_VERTICES)); }
void* MeshVoxel::getFaceData() const { return dataOf(getChannel(CH_FACES)); }
void* MeshVoxel::getFirstMapData() const { return dataOf(getChannel(CH_MAP_VERTICES)); }
void* MeshVoxel::getChannel3Data() const { return dataOf(getChannel(3)); }
void* MeshVoxel::getFaceInfoData() const { return dataOf(getChannel(CH_FACE_INFO)); }
void* MeshVoxel::getVelocityData() const { return dataOf(getChannel(CH_VELOCITIES)); }
void* MeshVoxel::getLevelDiskData() const
{
    // This reads the disk channel of the level chosen last, CH_POINT_LEVEL_DISKS plus chosenLevel.
    return dataOf(getChannel(CH_POINT_LEVEL_DISKS + chosenLevel));
}
int MeshVoxel::getNumLevelDisks() const
{
    return countOf(getChannel(CH_POINT_LEVEL_DISKS + chosenLevel));
}
int MeshVoxel::getNumFaces() const { return countOf(getChannel(CH_FACES)); }
int MeshVoxel::getNumStrands() const { return countOf(getChannel(CH_HAIR_STRANDS)); }
int MeshVoxel::getNumParticles() const { return countOf(getChannel(CH_PARTICLE_POSITIONS)); }

int* MeshVoxel::getHairCountsData() const
{
    // Only the first hair data entry is reported.
    return renderData ? renderData->hairData[0].strandCounts.data : nullptr;
}
int* MeshVoxel::getHairOffsetsData() const
{
    return renderData ? renderData->hairData[0].strandOffsets.data : nullptr;
}
int* MeshVoxel::getKeptHairData() const
{
    return renderData ? renderData->unprocessedStrandOffsets.data : nullptr;
}

namespace {

// Description 0 for selector 0; description 1 for selector 1, or description
// 0 while description 1's array has no data; null for any other selector.
ZkUtils::Vector* hairDescData(const VoxelRenderData* rd, int selector,
                              RefArray<ZkUtils::Vector> HairRenderDesc::*array)
{
    if (!rd || selector < 0 || selector > 1) return nullptr;
    ZkUtils::Vector* second = (rd->hairDesc[1].*array).data;
    return selector == 1 && second ? second : (rd->hairDesc[0].*array).data;
}

} // namespace

ZkUtils::Vector* MeshVoxel::getHairPointsData(int selector) const
{
    // The member pointer lets hairDescData serve points and tangents alike.
    return hairDescData(renderData, selector, &HairRenderDesc::points);
}

ZkUtils::Vector* MeshVoxel::getHairTangentsData(int selector) const
{
    return hairDescData(renderData, selector, &HairRenderDesc::tangents);
}

void setGeometryFactory(MeshVoxel* voxel, RenderGeometryFactory* factory)
{
    // A null voxel, or one without render data, is left as it is.
    if (voxel && voxel->renderData) voxel->renderData->factory = factory;
}
