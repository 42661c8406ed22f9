// Alembic archives (Ogawa back end), read-only: objects, properties, samples.
//
// Layer: built on the Ogawa container (alembic_reader/ogawa/); the schemas
// and the readers that make voxels are built on this.
//
// Opening reads the archive's whole structure at once and checks it:
//   - the root: container version 1, archive layout version 0, a writer
//     version of at least 9999, archive metadata, the time-sampling table and
//     the indexed metadata table;
//   - every object (its header in the parent's header block, its child
//     objects, its top compound of properties and the two 16-byte digests);
//   - every property header (kind, value type, extent, sample counts, time
//     sampling, metadata) and the layout of every property's sample group;
//   - instances: an object whose metadata says isInstance=1 names the full path
//     of its source in the string property ".instanceSource"; the path is
//     followed (through other instances) and the instance shows the source's
//     metadata, properties, children and digests under its own name and path.
//     A source that is missing or that leads back into itself (the instance,
//     one of its ancestors, a cycle of instances), or an instance that would
//     show objects deeper than kMaxNestingDepth below the top, is left
//     unresolved: asking for it gives an error, the rest of the archive reads.
// Sample payloads are checked only when read. Nothing is copied out of the
// file but names and metadata; samples are views into it (SampleView).
//
// Limits: stored object and compound nesting, and objects as a walk from the
// top meets them through instances, to kMaxNestingDepth levels; no more
// stored objects and properties than a quarter of the file's size in bytes.
// Instances can still make a walk meet far more objects than are stored (a
// source shown twice at each of 18 levels shows its objects 2^18 times):
// ArchiveObject::objectsShown counts them beforehand, at the cost of the
// stored objects, so that a reader can refuse to walk them all.
//
// Errors are values: every call that can fail returns an ErrorChain (empty on
// success) whose newest record's code is an ArchiveErrorCode. A damaged
// archive gives ARCHIVE_ERR_DAMAGED with what is wrong and where (offsets,
// object paths, property names); a request for an index or a name that does
// not exist gives ARCHIVE_ERR_ARGUMENT. Nothing here throws but the allocator.
//
// Threads: an opened archive is immutable. All handles (AlembicArchive,
// ArchiveObject, PropertyCompound, ScalarProperty, ArrayProperty, SampleView)
// are values sharing the archive's state by atomic count; any number of threads
// may use copies of them at once. Each handle keeps the archive (or, for a
// SampleView, the file bytes) alive.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "alembic_reader/archive/archive_metadata.h"
#include "alembic_reader/archive/pod_type.h"
#include "alembic_reader/archive/sample_timing.h"
#include "alembic_reader/archive/sample_view.h"
#include "alembic_reader/ogawa/ogawa_container.h"
#include "foundation/core/error.h"

namespace ZkUtils {

struct ArchiveState;
struct ObjectNode;
struct CompoundNode;
struct PropertyNode;

enum class PropertyKind : uint8_t { Compound, Scalar, Array };

// Header of one property, as stored in its parent compound.
struct PropertyInfo {
    std::string name;
    const ArchiveMetadata* metadata = nullptr;  // never null once read
    uint64_t numSamples = 0;
    uint64_t firstChanged = 0;           // first sample that differs from sample 0 (0: none)
    uint64_t lastChanged = 0;            // last sample that differs from its predecessor
    uint32_t timingIndex = 0;            // into the archive's time samplings
    uint32_t extent = 1;                 // values per element, 1..255
    PropertyKind kind = PropertyKind::Compound;
    PodType pod = PodType::Uint8;        // scalar and array properties
    bool scalarLike = false;             // an array whose samples all had one element

    bool isCompound() const { return kind == PropertyKind::Compound; }
    // All samples equal sample 0.
    bool isConstant() const { return firstChanged == 0 && lastChanged == 0; }
    // Samples stored in the file; the others repeat a neighbour.
    uint64_t storedSamples() const;
    // The stored sample that sample index reads (index below numSamples).
    uint64_t storedSlot(uint64_t index) const;
    std::string_view interpretation() const { return metadata->get("interpretation"); }
};

class PropertyCompound;

// Methods shared by scalar and array properties.
class SampledProperty {
public:
    bool valid() const { return node_ != nullptr; }
    const PropertyInfo& info() const;
    const std::string& name() const { return info().name; }
    uint64_t numSamples() const { return info().numSamples; }
    bool isConstant() const { return info().isConstant(); }
    const SampleTiming& timing() const;

protected:
    std::shared_ptr<const ArchiveState> state_;
    const PropertyNode* node_ = nullptr;
    friend class PropertyCompound;
};

class ScalarProperty : public SampledProperty {
public:
    // Sample index (clamped to the last sample): extent values, one element.
    // Fails for a property without samples and for a damaged payload.
    [[nodiscard]] ErrorChain readSample(uint64_t index, SampleView& out) const;
};

class ArrayProperty : public SampledProperty {
public:
    // Sample index (clamped to the last sample) with its dimensions. Fails for
    // a property without samples and for a damaged payload or dimensions.
    [[nodiscard]] ErrorChain readSample(uint64_t index, SampleView& out) const;
};

// A compound property: named sub-properties in stored order. An object's top
// compound has no header of its own: it has the object's name-less header and
// metadata.
class PropertyCompound {
public:
    bool valid() const { return node_ != nullptr; }
    const std::string& name() const;
    const ArchiveMetadata& metadata() const;
    size_t numProperties() const;
    // Header i (i below numProperties()).
    const PropertyInfo& info(size_t i) const;
    // Header of the first sub-property of that name, or null.
    const PropertyInfo* find(std::string_view name) const;
    // Index of the first sub-property of that name, or -1.
    long indexOf(std::string_view name) const;

    // Sub-property by index or name; fails (ARCHIVE_ERR_ARGUMENT) when it does
    // not exist or is of another kind.
    [[nodiscard]] ErrorChain compound(size_t i, PropertyCompound& out) const;
    [[nodiscard]] ErrorChain compound(std::string_view name, PropertyCompound& out) const;
    [[nodiscard]] ErrorChain scalar(size_t i, ScalarProperty& out) const;
    [[nodiscard]] ErrorChain scalar(std::string_view name, ScalarProperty& out) const;
    [[nodiscard]] ErrorChain array(size_t i, ArrayProperty& out) const;
    [[nodiscard]] ErrorChain array(std::string_view name, ArrayProperty& out) const;

private:
    friend class ArchiveObject;
    const PropertyNode* sub(size_t i, PropertyKind kind, ErrorChain& err) const;
    const PropertyNode* sub(std::string_view name, PropertyKind kind, ErrorChain& err) const;
    template <class Key>
    ErrorChain bind(Key key, PropertyKind kind, SampledProperty& out) const;

    std::shared_ptr<const ArchiveState> state_;
    const CompoundNode* node_ = nullptr;
    const std::string* name_ = nullptr;
    const ArchiveMetadata* metadata_ = nullptr;
};

class ArchiveObject {
public:
    bool valid() const { return entry_ != nullptr; }
    // Name in the parent ("ABC" for the top object).
    const std::string& name() const;
    // Path from the top: "/" for the top object, "/a/b" below it.
    const std::string& fullName() const { return fullName_; }
    // Metadata (an instance shows its source's).
    const ArchiveMetadata& metadata() const;
    bool isInstance() const;
    // Full path an instance names as its source; empty for other objects.
    const std::string& instanceSourcePath() const;

    size_t numChildren() const;
    // Name and raw metadata of child i as the header block stores them (an
    // instance child still shows isInstance=1 here).
    const std::string& childName(size_t i) const;
    const ArchiveMetadata& childMetadata(size_t i) const;
    // Child by index or name. Fails (ARCHIVE_ERR_ARGUMENT) when there is no
    // such child, and with the resolution error for an unresolved instance.
    [[nodiscard]] ErrorChain child(size_t i, ArchiveObject& out) const;
    [[nodiscard]] ErrorChain child(std::string_view name, ArchiveObject& out) const;
    // Index of the first child of that name, or -1.
    long childIndex(std::string_view name) const;

    // The top compound of properties (valid, maybe with no properties).
    PropertyCompound properties() const;
    // Digests of the properties and of the children, from the trailer of the
    // object's own child-header block (zero for an object stored as the empty
    // group).
    const Digest128& propertiesDigest() const;
    const Digest128& childrenDigest() const;
    // Objects a walk from this object through child() meets: itself and
    // every object below it as instances show them, unresolved instances
    // left out (UINT64_MAX when the count does not fit). Counted at open.
    uint64_t objectsShown() const;

private:
    friend class AlembicArchive;
    const ObjectNode* content() const;

    std::shared_ptr<const ArchiveState> state_;
    const ObjectNode* entry_ = nullptr;  // the object as its parent lists it
    std::string fullName_;
};

enum class ArchiveOpenStatus { Opened, NotFound, NotAnArchive, Hdf5Archive, Damaged };

class AlembicArchive {
public:
    static constexpr int kMaxNestingDepth = 256;

    AlembicArchive() = default;

    // Opens the file at path (UTF-8) read-only through a mapping of the file.
    // error, when given, receives the reason of any status but Opened:
    // NotFound ("cannot open"), NotAnArchive, Hdf5Archive ("HDF5-based Alembic
    // archives are not supported; re-export with the Ogawa back end") or
    // Damaged (what and where). Memory that runs out, for the mapping too
    // (ENOMEM), throws std::bad_alloc. An open that fails on a file that
    // changed meanwhile ends a program that catches the faults of mapped
    // inputs instead, as endIfFileChanged does.
    static ArchiveOpenStatus open(const char* path, AlembicArchive& out, ErrorChain* error = nullptr);
    // The same over bytes already in memory; bytes.owner keeps them alive.
    static ArchiveOpenStatus openBytes(ByteSource bytes, AlembicArchive& out, ErrorChain* error = nullptr);

    bool isOpen() const { return state_ != nullptr; }
    void close() { state_.reset(); }

    // For a read of the archive that failed: when its file is no longer the
    // one mapped (cut shorter, or another file under its name) and the
    // program catches the faults of mapped inputs, ends the program as such
    // a fault does ("NAME changed while it was read",
    // foundation/os/mapped_inputs.h). Returns otherwise (the caller reports
    // its failure), and at once for an archive that is not open or was
    // opened over bytes in memory. open asks it itself when it fails.
    void endIfFileChanged() const;

    // Archive layout version (0) and the version of the library that wrote
    // the file (major * 10000 + minor * 100 + patch).
    int32_t formatVersion() const;
    int32_t writerVersion() const;
    const ArchiveMetadata& metadata() const;
    size_t numTimings() const;
    const SampleTiming& timing(size_t i) const;
    uint64_t fileSize() const;
    // Objects the file stores, the top included (instances count once each).
    uint64_t numObjects() const;

    // The top object ("ABC", full name "/"); its metadata is the archive's.
    ArchiveObject top() const;
    // Object at a full path ("/a/b"; empty components are skipped, so "" and
    // "/" name the top). Fails when a component names no child.
    [[nodiscard]] ErrorChain findObject(std::string_view path, ArchiveObject& out) const;

private:
    std::shared_ptr<const ArchiveState> state_;
};

} // namespace ZkUtils
