// Handles over an open archive: objects, compounds, sampled properties.
#include "alembic_reader/archive/archive.h"

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <new>

#include "alembic_reader/archive/archive_state.h"
#include "foundation/os/mapped_inputs.h"
#include "foundation/streams/mapped_stream.h"

namespace ZkUtils {

namespace {

// Name projections that indexOf, childIndex and findByName use with a node's byName order to
// search properties and children by name.
const std::string& propertyName(const PropertyNode& p) { return p.info.name; }
const std::string& objectName(const ObjectNode& n) { return n.name; }

const char* kindName(PropertyKind k)
{
    // Used only in the wrong-kind message in sub; any kind other than Compound or Scalar prints as
    // "array".
    return k == PropertyKind::Compound ? "compound" : k == PropertyKind::Scalar ? "scalar" : "array";
}

// Stored slot of sample index (clamped to the last sample).
bool sampleSlot(const PropertyNode& node, uint64_t index, uint64_t& slot, ErrorChain& err)
{
    const PropertyInfo& info = node.info;
    // A property without samples fails here with ARCHIVE_ERR_ARGUMENT, which also keeps numSamples
    // - 1 below from wrapping around.
    if (info.numSamples == 0) {
        makeError(err, "SampledProperty::readSample", ARCHIVE_ERR_ARGUMENT, "property %s has no samples",
                  info.name.c_str());
        return false;
    }
    // The index is clamped first and then mapped to a stored block: with numSamples 5, index 9
    // reads sample 4, and storedSlot turns that into the slot that holds it.
    slot = info.storedSlot(index < info.numSamples ? index : info.numSamples - 1);
    return true;
}

} // namespace

// Stored layout: slot 0 holds sample 0, and the following slots hold samples firstChanged through
// lastChanged. Samples before firstChanged repeat sample 0, and samples after lastChanged repeat
// lastChanged. The walk at open requires the sample group to have exactly this many blocks, or
// twice as many for an array.
uint64_t PropertyInfo::storedSamples() const
{
    if (numSamples == 0) return 0;
    // A constant property stores only sample 0, whatever numSamples is.
    if (firstChanged == 0 && lastChanged == 0) return 1;
    // Example: numSamples 10, firstChanged 3, lastChanged 6 gives 6 - 3 + 2 = 5 blocks, which are
    // sample 0 and samples 3 to 6.
    return lastChanged - firstChanged + 2;
}

// Maps an index onto the layout of storedSamples. With firstChanged 3 and lastChanged 6, indexes 0
// to 2 read slot 0, index 4 reads 4 - 3 + 1 = 2, and indexes 6 and above read slot 4.
uint64_t PropertyInfo::storedSlot(uint64_t index) const
{
    if (index < firstChanged || (firstChanged == 0 && lastChanged == 0)) return 0;
    if (index >= lastChanged) return lastChanged - firstChanged + 1;
    return index - firstChanged + 1;
}

// ---- sampled properties

const PropertyInfo& SampledProperty::info() const { return node_->info; }

// timingIndex selects an entry in the archive-wide table of time samplings, which properties
// share.
const SampleTiming& SampledProperty::timing() const { return state_->timings[node_->info.timingIndex]; }

// The three steps run in order and stop at the first failure, each writing its reason into err.
// When all succeed, err stays empty and out views the sample's bytes, with the container's owner
// passed along to keep them alive.
ErrorChain ScalarProperty::readSample(uint64_t index, SampleView& out) const
{
    ErrorChain err;
    uint64_t slot = 0;
    OgawaData data;
    const PropertyInfo& info = node_->info;
    if (sampleSlot(*node_, index, slot, err) && state_->container.readData(node_->sampleRef(slot), data, err) &&
        SampleDecoder::scalar(data, info.pod, info.extent, state_->container.owner(), out, err))
        return err;
    // Only a damaged payload gets an added record that names the sample index and property. The
    // argument error for a property without samples is returned as sampleSlot made it.
    if (errorCode(err, 0) == ARCHIVE_ERR_DAMAGED)
        addError(err, "ScalarProperty::readSample", ARCHIVE_ERR_DAMAGED, "sample %" PRIu64 " of property %s", index,
                 info.name.c_str());
    return err;
}

// An array property stores two blocks per slot, the values at 2 * slot and their dimensions at 2 *
// slot + 1, so slot 2 reads blocks 4 and 5. Both go to the decoder together.
ErrorChain ArrayProperty::readSample(uint64_t index, SampleView& out) const
{
    ErrorChain err;
    uint64_t slot = 0;
    OgawaData data, dims;
    const PropertyInfo& info = node_->info;
    if (sampleSlot(*node_, index, slot, err) &&
        state_->container.readData(node_->sampleRef(2 * slot), data, err) &&
        state_->container.readData(node_->sampleRef(2 * slot + 1), dims, err) &&
        SampleDecoder::array(data, dims, info.pod, info.extent, state_->container.owner(), out, err))
        return err;
    if (errorCode(err, 0) == ARCHIVE_ERR_DAMAGED)
        addError(err, "ArrayProperty::readSample", ARCHIVE_ERR_DAMAGED, "sample %" PRIu64 " of property %s", index,
                 info.name.c_str());
    return err;
}

// ---- compounds

const std::string& PropertyCompound::name() const { return *name_; }
const ArchiveMetadata& PropertyCompound::metadata() const { return *metadata_; }
size_t PropertyCompound::numProperties() const { return node_->properties.size(); }
// There is no range check here, so i must be below numProperties().
const PropertyInfo& PropertyCompound::info(size_t i) const { return node_->properties[i].info; }

// For duplicate names this gives the first one. byName orders the properties by name and then by
// stored index, and it is null when the properties are already in name order.
long PropertyCompound::indexOf(std::string_view name) const
{
    return findByName(node_->byName, node_->properties, name, propertyName);
}

const PropertyInfo* PropertyCompound::find(std::string_view name) const
{
    const long i = indexOf(name);
    return i < 0 ? nullptr : &node_->properties[size_t(i)].info;
}

// The range and the kind are both checked before a handle is bound, so a ScalarProperty or
// ArrayProperty only points at a node of its own kind. Either failure gives ARCHIVE_ERR_ARGUMENT
// and returns null.
const PropertyNode* PropertyCompound::sub(size_t i, PropertyKind kind, ErrorChain& err) const
{
    if (i >= node_->properties.size()) {
        makeError(err, "PropertyCompound", ARCHIVE_ERR_ARGUMENT, "property index %zu of %zu", i,
                  node_->properties.size());
        return nullptr;
    }
    const PropertyNode* p = &node_->properties[i];
    if (p->info.kind != kind) {
        makeError(err, "PropertyCompound", ARCHIVE_ERR_ARGUMENT, "property %s is a %s property, not a %s one",
                  p->info.name.c_str(), kindName(p->info.kind), kindName(kind));
        return nullptr;
    }
    return p;
}

// A missing name fails here. A name that exists goes through the index overload, which adds the
// kind check. %.*s is used because a string_view need not end in a terminator.
const PropertyNode* PropertyCompound::sub(std::string_view name, PropertyKind kind, ErrorChain& err) const
{
    const long i = indexOf(name);
    if (i < 0) {
        makeError(err, "PropertyCompound", ARCHIVE_ERR_ARGUMENT, "no property %.*s", int(name.size()), name.data());
        return nullptr;
    }
    return sub(size_t(i), kind, err);
}

// out changes only on success, so a failed call leaves any earlier handle in it as it was.
ErrorChain PropertyCompound::compound(size_t i, PropertyCompound& out) const
{
    ErrorChain err;
    if (const PropertyNode* p = sub(i, PropertyKind::Compound, err)) {
        // Copying state_ keeps the archive alive for the new handle. That is what keeps the name
        // and metadata pointers below valid, since they point into the property's node.
        out.state_ = state_;
        out.node_ = p->compound;
        out.name_ = &p->info.name;
        out.metadata_ = p->info.metadata;
    }
    return err;
}

// Looks the name up itself and then takes the index path, so it shares the kind check with
// compound(i).
ErrorChain PropertyCompound::compound(std::string_view name, PropertyCompound& out) const
{
    const long i = indexOf(name);
    if (i < 0) {
        ErrorChain err;
        return makeError(err, "PropertyCompound", ARCHIVE_ERR_ARGUMENT, "no property %.*s", int(name.size()),
                         name.data());
    }
    return compound(size_t(i), out);
}

// Key is size_t or std::string_view and picks the matching sub overload. Scalar and array handles
// share this code through SampledProperty, and the kind passed in ties each handle type to its
// node kind.
template <class Key>
ErrorChain PropertyCompound::bind(Key key, PropertyKind kind, SampledProperty& out) const
{
    ErrorChain err;
    if (const PropertyNode* p = sub(key, kind, err)) {
        out.state_ = state_;
        out.node_ = p;
    }
    return err;
}

ErrorChain PropertyCompound::scalar(size_t i, ScalarProperty& out) const { return bind(i, PropertyKind::Scalar, out); }
ErrorChain PropertyCompound::scalar(std::string_view name, ScalarProperty& out) const
{
    return bind(name, PropertyKind::Scalar, out);
}
ErrorChain PropertyCompound::array(size_t i, ArrayProperty& out) const { return bind(i, PropertyKind::Array, out); }
ErrorChain PropertyCompound::array(std::string_view name, ArrayProperty& out) const
{
    return bind(name, PropertyKind::Array, out);
}

// ---- objects

const ObjectNode* ArchiveObject::content() const { return entry_->content(); }
// name, isInstance and instanceSourcePath come from entry_, the object as its parent lists it.
// Metadata, children, digests and counts come from content(), so an instance keeps its own name
// but shows its source.
const std::string& ArchiveObject::name() const { return entry_->name; }
const ArchiveMetadata& ArchiveObject::metadata() const { return *content()->metadata; }
bool ArchiveObject::isInstance() const { return entry_->isInstance; }
const std::string& ArchiveObject::instanceSourcePath() const { return entry_->sourcePath; }
size_t ArchiveObject::numChildren() const { return content()->children.size(); }
// There is no range check here or in childMetadata, so i must be below numChildren().
const std::string& ArchiveObject::childName(size_t i) const { return content()->children[i].name; }
const ArchiveMetadata& ArchiveObject::childMetadata(size_t i) const { return *content()->children[i].metadata; }
const Digest128& ArchiveObject::propertiesDigest() const { return content()->propertiesDigest; }
const Digest128& ArchiveObject::childrenDigest() const { return content()->childrenDigest; }
uint64_t ArchiveObject::objectsShown() const { return content()->objectsShown; }

long ArchiveObject::childIndex(std::string_view name) const
{
    const ObjectNode* c = content();
    return findByName(c->byName, c->children, name, objectName);
}

ErrorChain ArchiveObject::child(size_t i, ArchiveObject& out) const
{
    ErrorChain err;
    const ObjectNode* c = content();
    if (i >= c->children.size())
        return makeError(err, "ArchiveObject::child", ARCHIVE_ERR_ARGUMENT, "object %s has no child %zu (of %zu)",
                         fullName_.c_str(), i, c->children.size());
    const ObjectNode* ch = &c->children[i];
    // An instance that open could not resolve returns the error recorded for it at open, and out
    // stays untouched.
    if (ch->isInstance && !ch->source) {
        err = ch->sourceError;
        return err;
    }
    out.state_ = state_;
    out.entry_ = ch;
    // The top's full name "/" has size 1, so child "a" becomes "/a" and not "//a"; "/a" with child
    // "b" gives "/a/b". A child reached through an instance is named under the instance's path,
    // even though entry_ lies in the source.
    out.fullName_ = fullName_.size() > 1 ? fullName_ + "/" + ch->name : "/" + ch->name;
    return err;
}

ErrorChain ArchiveObject::child(std::string_view name, ArchiveObject& out) const
{
    const long i = childIndex(name);
    if (i < 0) {
        ErrorChain err;
        return makeError(err, "ArchiveObject::child", ARCHIVE_ERR_ARGUMENT, "object %s has no child %.*s",
                         fullName_.c_str(), int(name.size()), name.data());
    }
    return child(size_t(i), out);
}

// An object's top compound has no header of its own. It takes the archive's shared empty name and
// the metadata content() shows, which is the source's for an instance.
PropertyCompound ArchiveObject::properties() const
{
    PropertyCompound out;
    out.state_ = state_;
    out.node_ = content()->properties;
    out.name_ = &state_->emptyName;
    out.metadata_ = content()->metadata;
    return out;
}

// ---- archive

int32_t AlembicArchive::formatVersion() const { return state_->formatVersion; }
int32_t AlembicArchive::writerVersion() const { return state_->writerVersion; }
const ArchiveMetadata& AlembicArchive::metadata() const { return state_->metadata; }
size_t AlembicArchive::numTimings() const { return state_->timings.size(); }
const SampleTiming& AlembicArchive::timing(size_t i) const { return state_->timings[i]; }
uint64_t AlembicArchive::fileSize() const { return state_->container.fileSize(); }
// Counts only stored objects; objectsShown gives what a walk meets through instances.
uint64_t AlembicArchive::numObjects() const { return uint64_t(state_->objects.size()); }

// Returns at once when the archive is not open.
void AlembicArchive::endIfFileChanged() const
{
    if (state_) endIfMappedInputChanged(state_->container.fileBytes());
}

ArchiveObject AlembicArchive::top() const
{
    ArchiveObject out;
    out.state_ = state_;
    out.entry_ = state_->top;
    out.fullName_ = "/";
    return out;
}

// Starts at the top and goes down one component at a time. "/a//b/" splits into "", "a", "", "b";
// the empty parts are skipped, so the walk reaches /a/b.
ErrorChain AlembicArchive::findObject(std::string_view path, ArchiveObject& out) const
{
    ErrorChain err;
    ArchiveObject cur = top();
    while (!path.empty()) {
        const size_t cut = path.find('/');
        const std::string_view part = path.substr(0, cut);
        path = cut == std::string_view::npos ? std::string_view() : path.substr(cut + 1);
        if (part.empty()) continue;
        ArchiveObject next;
        // A missing child or an unresolved instance returns its error here, and out is left as it
        // was.
        if ((err = cur.child(part, next))) return err;
        cur = std::move(next);
    }
    out = std::move(cur);
    return err;
}

ArchiveOpenStatus AlembicArchive::open(const char* path, AlembicArchive& out, ErrorChain* error)
{
    // out is closed first, so it stays closed after any failed open.
    out.close();
    int code = 0;
    // A null path skips the mapping and leaves code at 0, which the message below reports as
    // "(null)" and "not a readable file".
    std::shared_ptr<PMMFileStream> view = path ? mapWholeFile(path, &code) : nullptr;
    // Memory (or address space) that runs out for the mapping or its record
    // is the run's failure, as anywhere else, not a file that cannot be read.
    if (!view && code == ENOMEM) throw std::bad_alloc();
    if (!view) {
        ErrorChain err;
        char reason[256];
        // A positive errno is reported through its system text; otherwise the generic reason is
        // used.
        makeError(err, "AlembicArchive::open", ARCHIVE_ERR_NOT_FOUND, "cannot open %s (%s)", path ? path : "(null)",
                  code > 0 ? systemErrorText(code, reason, sizeof reason) : "not a readable file");
        if (error) *error = err;
        return ArchiveOpenStatus::NotFound;
    }
    // The mapping stays until the open is over: an archive that does not
    // read may be a file cut shorter meanwhile, which is said as such.
    const std::shared_ptr<PMMFileStream> mapped = view;
    ByteSource bytes;
    bytes.data = reinterpret_cast<const uint8_t*>(view->data());
    bytes.size = uint64_t(view->length());
    // view is moved into bytes.owner, so mapped is the reference still held to the mapping once
    // openBytes has taken the bytes.
    bytes.owner = std::move(view);
    ArchiveOpenStatus status;
    // Anything openBytes throws, such as std::bad_alloc, gets the changed-file check first and is
    // then rethrown unchanged.
    try {
        status = openBytes(std::move(bytes), out, error);
    } catch (...) {
        endIfMappedInputChanged(mapped->data());
        throw;
    }
    // Only a failed open asks whether the file changed meanwhile.
    if (status != ArchiveOpenStatus::Opened) endIfMappedInputChanged(mapped->data());
    return status;
}

// The container is opened from the bytes first, then the archive state is built on it. out
// receives the state only when both succeed.
ArchiveOpenStatus AlembicArchive::openBytes(ByteSource bytes, AlembicArchive& out, ErrorChain* error)
{
    out.close();
    OgawaContainer container;
    ErrorChain err = OgawaContainer::open(std::move(bytes), container);
    std::shared_ptr<ArchiveState> state;
    if (!err) err = openArchiveState(container, state);
    // error is written on success too, and then receives the empty chain.
    if (error) *error = err;
    if (!err) {
        out.state_ = std::move(state);
        return ArchiveOpenStatus::Opened;
    }
    // ARCHIVE_ERR_NOT_ALEMBIC and ARCHIVE_ERR_HDF5 have statuses of their own, and every other
    // code counts as Damaged.
    switch (errorCode(err, 0)) {
    case ARCHIVE_ERR_NOT_ALEMBIC: return ArchiveOpenStatus::NotAnArchive;
    case ARCHIVE_ERR_HDF5: return ArchiveOpenStatus::Hdf5Archive;
    default: return ArchiveOpenStatus::Damaged;
    }
}

} // namespace ZkUtils
