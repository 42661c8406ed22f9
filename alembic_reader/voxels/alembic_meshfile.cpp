// Opening an Alembic archive as a mesh file: the object walk, instancing,
// id numbering, colour sets, sets data and material bindings; and the file's
// per-voxel queries.
#include "alembic_reader/voxels/alembic_meshfile.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <exception>
#include <memory>
#include <new>

#include "alembic_reader/voxels/alembic_preview.h"
#include "alembic_reader/voxels/object_path.h"
#include "foundation/files/files.h"
#include "foundation/os/platform.h"
#include "meshfile/reading/meshfile_factory.h"
#include "meshfile/format/objectinfo.h"
#include "meshfile/format/voxel_channel_check.h"
#include "meshfile/voxels/view_params.h"

namespace ZkUtils {
namespace {

// Source name passed with every message this file adds to an error chain.
const char kSource[] = "AlembicMeshFile";

// True only for 0 to count - 1, so an empty table rejects every index and the callers fall back to
// null or a default.
bool validIndex(int index, int count) { return index >= 0 && index < count; }

} // namespace

AlembicMeshFile::AlembicMeshFile() = default;

AlembicMeshFile::~AlembicMeshFile() { close(); }

// Formats into a 512-byte buffer, so vsnprintf cuts longer messages short. Each note lands in
// messages, which makes a finished open ask the archive to look at its file.
void AlembicMeshFile::note(const char* fmt, ...)
{
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    addError(messages, kSource, 0, "%s", text);
    debugPrint("[AlembicMeshFile] %s\n", text);
}

// Null for any index outside the readers table. The table includes the preview reader, which the
// open appends last.
AlembicVoxel* AlembicMeshFile::getReader(int index) const
{
    return validIndex(index, readers.count) ? readers[index] : nullptr;
}

// ------------------------------------------------------------ voxel queries

StaticBox& AlembicMeshFile::getVoxelBBoxSample(StaticBox& out, int index, SubframeKey key)
{
    // Cleared first, so an unknown index and a failed read both give the empty box.
    out = StaticBox();
    AlembicVoxel* reader = getReader(index);
    if (!reader) return out;
    double t;
    float dt;
    // Turns the subframe key into the sample time t and the motion interval dt used by every read
    // below.
    options.sampleTime(key, &t, &dt);
    try {
        reader->getBBox(out, t, dt);
    } catch (...) {
        // Every failure path in this file lets the archive check its file before deciding what to
        // do with the error.
        archive.endIfFileChanged();
        // A box that cannot be read is empty; memory running out fails the
        // caller's run instead of leaving a box out.
        if (isOutOfMemory(std::current_exception())) throw;
        out = StaticBox();
    }
    return out;
}

uint32_t AlembicMeshFile::getVoxelFlags(int index)
{
    AlembicVoxel* reader = getReader(index);
    return reader ? reader->getFlags() : 0;
}

MeshVoxel* AlembicMeshFile::getVoxelSample(int index, SubframeKey key, uint64_t* memUsage, ViewParams* view)
{
    // An unknown index returns null without reaching the cache. Otherwise the cache is handed the
    // file itself together with the key and view.
    if (!getReader(index)) return nullptr;
    return cache.acquire(*this, index, key, memUsage, view);
}

MeshVoxel* AlembicMeshFile::buildVoxel(int index, SubframeKey key, ErrorChain& why)
{
    double t;
    float dt;
    options.sampleTime(key, &t, &dt);
    // Indexes readers directly with no range check, so callers must pass a valid index, as
    // getVoxelSample checks before using the cache.
    AlembicVoxel* reader = readers[index];
    // The reader's name only goes into a failure's message.
    auto nameOf = [](const CharString& name) { return name.isEmpty() ? "the preview" : name.cStr(); };
    std::unique_ptr<MeshVoxel> voxel;
    // A build that leaves something out of the object for the first time
    // (its notes) is a read that failed in part.
    const bool noted = reader->leftOutNote || reader->subdivisionNote;
    try {
        voxel.reset(reader->readVoxel(index, t, dt));
    } catch (...) {
        archive.endIfFileChanged();
        const CharString name = reader->getFullName();
        makeError(why, kSource, -1, "Cannot read \"%s\" at frame %g: %s", nameOf(name), double(options.currentFrame),
                  exceptionText(std::current_exception()).c_str());
        return nullptr;
    }
    if (!noted && (reader->leftOutNote || reader->subdivisionNote)) archive.endIfFileChanged();
    // A null voxel means the object has nothing at this time; that is not an error.
    if (!voxel) return nullptr;
    // Every voxel handed out is one a proxy-mesh file could hold: the same
    // check the proxy-mesh reader runs on every voxel it loads, so that the
    // readers' layouts and the format's never part. The box is not given
    // (the check of a table entry's box is about stored blocks, and the box
    // of a reader may cost a read of its points).
    VoxelEntryFacts facts;
    facts.flags = reader->getFlags();
    facts.index = index;
    facts.frameVoxels = readers.count;
    // The preview reader is appended last at open, so its index is readers.count - 1. frameVoxels
    // counts the preview as well.
    facts.framePreview = readers.count - 1;
    // The chain is true only when the channel check found a disagreement; such a voxel is dropped
    // and never handed out.
    if (ErrorChain bad = checkVoxelChannels(*voxel, facts)) {
        archive.endIfFileChanged();
        const CharString name = reader->getFullName();
        addError(why, bad, kSource, -1, "Cannot read \"%s\" at frame %g: its voxel's channels disagree",
                 nameOf(name), double(options.currentFrame));
        return nullptr;
    }
    // Ownership passes to the caller only after every check has passed.
    return voxel.release();
}

void AlembicMeshFile::setCurrentFrame(float frame)
{
    const float before = options.currentFrame;
    options.setCurrentFrame(frame);
    // Compared after options applies the frame, so setting the same frame again keeps the cached
    // voxels.
    if (options.currentFrame != before) cache.timeChanged();
}

void AlembicMeshFile::setFps(float fps)
{
    // Unlike setCurrentFrame, this always invalidates the cache, even when the fps is unchanged.
    options.setFps(fps);
    cache.timeChanged();
}

void AlembicMeshFile::releaseVoxel(MeshVoxel* voxel, uint64_t* freedMem) { cache.release(voxel, freedMem); }

// The voxel index is ignored, and bindings are looked up by material id alone. An id outside the
// table, including every id when no resolver filled it, gives empty text and value 0.
MaterialBinding& AlembicMeshFile::getMaterialBinding(MaterialBinding& out, int, int materialId)
{
    if (validIndex(materialId, materialBindings.count)) {
        materialBindings[materialId].get(out);
    } else {
        out.text = CharString();
        out.value = 0;
    }
    return out;
}

int64_t AlembicMeshFile::countPrimitives(uint32_t kindMask, double t) const
{
    int64_t total = 0;
    for (int i = 0; i < readers.count; ++i) {
        const AlembicVoxel* r = readers[i];
        const uint32_t flags = r->getFlags();
        // Hidden readers and instances are skipped here, because each counted source is multiplied
        // by its instances below.
        if (!(flags & kindMask) || (flags & (VF_HIDDEN | VF_INSTANCE))) continue;
        int64_t count = 0;
        try {
            // Negative counts are clamped to 0.
            count = std::max(0, r->getPrimitiveCount(t));
        } catch (...) {
            archive.endIfFileChanged();
            if (isOutOfMemory(std::current_exception())) throw;
            // A reader whose sample cannot be read counts nothing.
        }
        // For example, a source with 100 triangles and 2 instances adds 300.
        total += count * (1 + r->instanceList.count);
    }
    return total;
}

int AlembicMeshFile::findColorSetIndex(const char* name) const
{
    // -1 for a name that registerColorSets never saw.
    auto it = colorSetIndex.find(name);
    return it.isEnd() ? -1 : it->value;
}

// ------------------------------------------------------------------ options

void AlembicMeshFile::setSmoothNormals(int on, float angle)
{
    options.smoothNormals = on;
    options.smoothAngle = angle;
}

void AlembicMeshFile::setParams(MeshFileParams* params)
{
    if (!params) return;
    options.applyParams(*params);
    cache.timeChanged();   // the motion samples may stand for other times
}

void AlembicMeshFile::setVoxelVisibility(const BitMask& mask)
{
    // A mask with fewer bits than there are readers is ignored entirely, and every reader keeps
    // its visibility. A set bit shows the reader; a clear bit hides it.
    if (readers.count == 0 || mask.numBits < readers.count) return;
    for (int i = 0; i < readers.count; ++i) {
        if (mask.test(i))
            readers[i]->extraFlags &= ~uint32_t(VF_HIDDEN);
        else
            readers[i]->extraFlags |= uint32_t(VF_HIDDEN);
    }
}

// ------------------------------------------------------------------ opening

int AlembicMeshFile::openObjectPath(const char* fileName, const char* objectPath)
{
    // Integer form of the open: 1 when at least one reader was made, else 0.
    return openObjectPath(fileName, objectPath, nullptr) ? 1 : 0;
}

bool AlembicMeshFile::openObjectPath(const char* fileName, const char* objectPath, ErrorChain* error)
{
    ErrorChain err;
    // A null or missing name fails before any archive is opened; a null name is reported as an
    // empty string.
    if (!fileName || !fileExists(fileName)) {
        makeError(err, kSource, -1, "Cannot open \"%s\": no such file", fileName ? fileName : "");
        if (error) *error = err;
        return false;
    }
    Table<FoundReader> found;
    // Kept to the end, for the look at its file when the open fails.
    AlembicArchive opened;
    try {
        const ArchiveOpenStatus status = AlembicArchive::open(fileName, opened, &err);
        // Recorded even when the open goes no further, for example for an HDF5 archive, which is
        // not walked.
        coreType = status == ArchiveOpenStatus::Opened        ? CORE_OGAWA
                   : status == ArchiveOpenStatus::Hdf5Archive ? CORE_HDF5
                                                              : CORE_NONE;
        if (status == ArchiveOpenStatus::Opened) {
            archiveBytes = opened.fileSize();
            ObjectPathTokens path(objectPath);
            std::string_view top;
            // The first path token names the top object and is consumed without being compared.
            path.next(top);   // names the top object; not compared
            Table<ArchiveObject> parents(100);
            // walkXforms keeps one slot per level of the walk, parallel to parents. It is emptied
            // before the walk and freed after it.
            walkXforms.count = 0;
            walkHierarchy(opened.top(), path, opened.numObjects(), parents, found);
            walkXforms.freeMem();
            // A time range no archive can mean is refused before anything
            // counts its frames.
            if (found.count > 0) throwIfError(options.checkTimeRange());
            options.updateFrameOffset();
            addReaders(found);
            // The preview is added only when there is geometry, and it always takes the last
            // index.
            if (readers.count > 0) readers.append(new AlembicPreview(this));
            // Ids are numbered per kind in the order mesh, hair, particles. The colour sets must
            // follow, because their indices start at the maxUvSets that numbering computes.
            assignObjectIds(VF_MESH);
            assignObjectIds(VF_HAIR);
            assignObjectIds(VF_PARTICLES);
            registerColorSets(VF_MESH);
            registerColorSets(VF_HAIR);
            registerColorSets(VF_PARTICLES);
            // Runs last, since it needs both the material ids and the colour set names.
            fillSetsData();
            if (readers.count == 0)
                makeError(err, kSource, -1, "No geometry in \"%s\" below \"%s\"", fileName,
                          objectPath ? objectPath : "");
        }
    } catch (...) {
        // Readers still held in found are deleted here. addReaders nulls each one it moves, and
        // close deletes those already in readers.
        for (int i = 0; i < found.count; ++i)
            delete found[i].reader;
        close();
        makeError(err, kSource, -1, "Cannot read \"%s\": %s", fileName, exceptionText(std::current_exception()).c_str());
    }
    cache.resetLock();
    // An open that failed, or left objects out, may have read a file cut
    // shorter meanwhile.
    if (err || messages) opened.endIfFileChanged();
    // Only an open that produced readers keeps the archive and drops the error. A failed open lets
    // the local archive go at scope exit.
    if (readers.count > 0) {
        err.release();
        archive = std::move(opened);
    }
    if (error) *error = err;
    return readers.count > 0;
}

void AlembicMeshFile::close()
{
    // Deletes every reader, the preview included, and forgets the stored transforms.
    for (int i = 0; i < readers.count; ++i)
        delete readers[i];
    readers.count = 0;
    xformStore.clear();
    archiveBytes = 0;
    archive.close();
}

void AlembicMeshFile::walkHierarchy(const ArchiveObject& object, ObjectPathTokens& path, uint64_t storedObjects,
                                    Table<ArchiveObject>& parents, Table<FoundReader>& found)
{
    // Follows the path tokens one child at a time. Once they run out, the object reached is walked
    // with everything below it.
    if (!object.valid()) return;
    std::string_view token;
    if (!path.next(token)) {
        const uint64_t shown = object.objectsShown();
        // Throws only when the shown count is above both the stored object count and
        // kMaxObjectsShown. An archive storing 10 objects that shows 500 through instances opens
        // as long as 500 stays within that limit.
        if (shown > storedObjects && shown > kMaxObjectsShown)
            throw ExceptionMsg("instances make \"%s\" show %llu objects, more than the %llu the archive stores and "
                               "than the %llu an archive may show through instances",
                               object.fullName().c_str(), static_cast<unsigned long long>(shown),
                               static_cast<unsigned long long>(storedObjects),
                               static_cast<unsigned long long>(kMaxObjectsShown));
        walkObjects(object, parents, found);
        return;
    }
    ArchiveObject child;
    // A missing path step is only noted. No readers are made, so the open later reports that there
    // is no geometry.
    if (object.child(token, child).isError()) {
        note("No object \"%.*s\" below \"%s\"", int(token.size()), token.data(), object.fullName().c_str());
        return;
    }
    // The push and the pops below keep parents and walkXforms matched to the current depth.
    // Clearing the freed slot drops its reference to the object.
    parents.append(object);
    walkXforms.append(nullptr);
    walkHierarchy(child, path, storedObjects, parents, found);
    --walkXforms.count;
    --parents.count;
    parents[parents.count] = ArchiveObject();
}

void AlembicMeshFile::walkObjects(const ArchiveObject& object, Table<ArchiveObject>& parents,
                                  Table<FoundReader>& found)
{
    // Pushed before createReader, so parents ends with the object itself when its reader is made.
    parents.append(object);
    walkXforms.append(nullptr);
    createReader(object, parents, found);
    for (size_t i = 0; i < object.numChildren(); ++i) {
        ArchiveObject child;
        ErrorChain why = object.child(i, child);
        // A child that cannot be opened is noted and skipped; its siblings are still walked.
        if (why.isError()) {
            char text[512];
            errorChainToText(why, text, sizeof text);
            note("Skipped \"%s\" below \"%s\": %s", object.childName(i).c_str(), object.fullName().c_str(), text);
            continue;
        }
        walkObjects(child, parents, found);
    }
    --walkXforms.count;
    --parents.count;
    parents[parents.count] = ArchiveObject();
}

void AlembicMeshFile::createReader(const ArchiveObject& object, const Table<ArchiveObject>& parents,
                                   Table<FoundReader>& found)
{
    // One object that cannot be read is skipped; the others still open.
    std::unique_ptr<AlembicVoxel> reader;
    ErrorChain why;
    try {
        reader.reset(createGeometryReader(object, &why));
        // Parent transforms are gathered only when the options ask for them to be applied.
        if (reader && options.applyParentXforms) collectParentXforms(reader.get(), parents);
        if (reader) {
            const uint32_t kind = reader->getFlags();
            // Each kind bit is counted separately, so a reader with several kind bits counts once
            // under each.
            if (kind & VF_MESH) ++meshCount;
            if (kind & VF_HAIR) ++hairCount;
            if (kind & VF_PARTICLES) ++particleCount;
            // The properties digest drives instancing in addReaders. The full name is kept only
            // when the readers will be sorted by it.
            found.append(FoundReader{reader.get(), object.propertiesDigest(),
                                     options.sortByName ? CharString(object.fullName().c_str()) : CharString()});
            // Released only after the append succeeded; if the append throws, the unique_ptr
            // deletes the reader.
            reader.release();
        }
    } catch (...) {
        reader.reset();
        // An object that cannot be read is left out; memory running out
        // fails the opening instead.
        if (isOutOfMemory(std::current_exception())) throw;
        note("Skipped \"%s\": %s", object.fullName().c_str(), exceptionText(std::current_exception()).c_str());
        return;
    }
    // A null reader with no error is an object that is not geometry, and it is passed over
    // silently.
    if (!reader && why.isError()) {
        char text[512];
        errorChainToText(why, text, sizeof text);
        note("Skipped \"%s\": %s", object.fullName().c_str(), text);
    }
}

void AlembicMeshFile::addReaders(Table<FoundReader>& found)
{
    if (options.sortByName) {
        // A stable sort keeps the walk order for equal names.
        std::stable_sort(found.data, found.data + found.count, [](const FoundReader& a, const FoundReader& b) {
            return compareNames(a.fullName, b.fullName) < 0;
        });
    }
    // Instance links are made in the final reader order, so a source always
    // has a lower index than its instances and is numbered before them.
    readers.setCount(readers.count, false);
    for (int i = 0; i < found.count; ++i) {
        AlembicVoxel* reader = found[i].reader;
        // The index this reader takes once appended below.
        const int index = readers.count;
        const uint32_t kind = reader->getFlags() & kReaderKindMask;
        // With noHairInstancing set, hair readers never join an instance group.
        if (options.instancing && (!options.noHairInstancing || !(kind & VF_HAIR))) {
            auto it = instanceMap.find(found[i].digest);
            // The first reader with a digest becomes its source. A later reader with the same
            // digest becomes an instance only when its kind matches; otherwise it stays standalone
            // and the map keeps the first source. For example, source 3 and match 7 give 7
            // instanceOf 3, and 3's instanceList gains 7.
            if (it.isEnd()) {
                instanceMap.insert(found[i].digest, index);
            } else if (AlembicVoxel* source = getReader(it->value);
                       source && (source->getFlags() & kReaderKindMask) == kind) {
                reader->instanceOf = it->value;
                reader->extraFlags |= VF_INSTANCE;
                source->instanceList.append(index);
            }
        }
        readers.append(reader);
        // Nulled so that the catch in openObjectPath does not delete a reader that readers now
        // owns.
        found[i].reader = nullptr;
    }
    found.count = 0;
}

void AlembicMeshFile::assignObjectIds(uint32_t kindMask)
{
    for (int i = 0; i < readers.count; ++i) {
        AlembicVoxel* r = readers[i];
        if (!(r->getFlags() & kindMask)) continue;
        // The source has a lower index and the same kind, so it was already numbered in this pass;
        // the instance shares its ids.
        if (r->isInstance()) {
            const AlembicVoxel* source = readers[r->instanceOf];
            r->objectId = source->objectId;
            r->firstMaterialId = source->firstMaterialId;
            continue;
        }
        // Material ids are consecutive. With nextMaterialId at 5 and three face sets split, the
        // reader takes 5 to 7 and the next reader starts at 8.
        r->firstMaterialId = nextMaterialId;
        nextMaterialId += options.splitByFaceSets ? r->getNumMaterialIds() : 1;
        r->objectId = ++objectCounter;
        // Taken over non-instances only, and it sets the offset where colour set indices begin.
        maxUvSets = std::max(maxUvSets, r->uvSetNames.count);
    }
}

void AlembicMeshFile::registerColorSets(uint32_t kindMask)
{
    for (int i = 0; i < readers.count; ++i) {
        AlembicVoxel* r = readers[i];
        if (!(r->getFlags() & kindMask)) continue;
        for (int j = 0; j < r->getNumColorSets(); ++j) {
            CharString name = r->getColorSetName(j);
            // Null names and names seen before are skipped, so each name is registered once across
            // every kind.
            if (!name.cStr() || !colorSetIndex.find(name.cStr()).isEnd()) continue;
            // Colour indices follow the UV sets. With maxUvSets 2, the first new name gets 2 and
            // the second gets 3.
            colorSetIndex.insert(name.cStr(), maxUvSets + colorSetNames.count);
            colorSetNames.append(name);
        }
    }
}

void AlembicMeshFile::fillSetsData()
{
    int id = 0;
    // Names are given in the same kind and reader order as assignObjectIds, with one name per face
    // set when splitting, so the id counter here advances as the material ids did.
    for (uint32_t kind : {uint32_t(VF_MESH), uint32_t(VF_HAIR), uint32_t(VF_PARTICLES)}) {
        for (int i = 0; i < readers.count; ++i) {
            AlembicVoxel* r = readers[i];
            if (!(r->getFlags() & kind) || r->isInstance()) continue;
            const CharString name = options.useFullNames ? r->getFullName() : r->getName();
            const int faceSets = kind == VF_MESH && options.splitByFaceSets ? r->getNumFaceSets() : 0;
            if (faceSets > 0) {
                for (int k = 0; k < faceSets; ++k)
                    setsData.addMaterialName(id++, CharString::concat(name, r->getFaceSetName(k)).cStr());
            } else {
                setsData.addMaterialName(id++, name.cStr());
            }
        }
    }
    setsData.addDefaultMapSetNames(maxUvSets);
    setsData.setNumSets(1, colorSetNames.count);
    for (int j = 0; j < colorSetNames.count; ++j)
        setsData.setSetName(1, j, colorSetNames[j].cStr());

    // Without a resolver the bindings are freed, so every lookup in getMaterialBinding gives the
    // default.
    if (!materialResolver) {
        materialBindings.freeMem();
        return;
    }
    const int n = setsData.getNumSets(2);
    materialBindings.setCount(n, false);
    for (int i = 0; i < n; ++i) {
        // Reset first, so a set entry without a name leaves an empty binding.
        materialBindings[i] = MaterialBinding();
        if (const char* name = setsData.getSetName(2, i)) {
            MaterialBinding binding;
            materialResolver->resolve(binding, CharString(name));
            materialBindings[i] = binding;
        }
    }
}

void registerAlembicMeshFile()
{
    // Registers a maker that builds an AlembicMeshFile for the MESH_FILE_CACHE type.
    registerMeshFileMaker(MESH_FILE_CACHE, []() -> MeshFile* { return new AlembicMeshFile; });
}

} // namespace ZkUtils
