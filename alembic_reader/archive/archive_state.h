// The parsed structure of an open archive (internal to this folder).
//
// Built once by openArchiveState, then never changed: the handles of
// archive.h point into it and share it by count. Nodes live in node stores
// owned by the state, so their addresses are stable; the properties of a
// compound and the children of an object are each one run of nodes.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "alembic_reader/archive/archive.h"
#include "alembic_reader/archive/node_store.h"

namespace ZkUtils {

struct PropertyNode {
    PropertyInfo info;
    // The refs of the sample group, checked at open: scalar, one data ref per
    // stored sample; array, two (null when nothing is stored).
    const uint8_t* sampleRefs = nullptr;
    const CompoundNode* compound = nullptr;  // compound properties

    // Data ref i of the sample group (i below the refs the header needs).
    uint64_t sampleRef(uint64_t i) const { return loadU64(sampleRefs + 8 * i); }
};

struct CompoundNode {
    NodeRun<PropertyNode> properties;  // stored order
    // Indices ordered by (name, index); null when the stored order is that
    // order (names never decrease).
    const uint32_t* byName = nullptr;
};

struct ObjectNode {
    std::string name;
    const ArchiveMetadata* metadata = nullptr;
    const ObjectNode* parent = nullptr;
    const CompoundNode* properties = nullptr;  // never null after parsing
    NodeRun<ObjectNode> children;
    const uint32_t* byName = nullptr;  // as CompoundNode::byName
    Digest128 propertiesDigest;
    Digest128 childrenDigest;

    // Instances: source path, the resolved source (never itself an instance),
    // or why it could not be resolved.
    bool isInstance = false;
    uint8_t mark = 0;  // work mark of the instance passes during open
    std::string sourcePath;
    const ObjectNode* source = nullptr;
    ErrorChain sourceError;
    // Objects a walk from here meets: this one and every object below it as
    // instances show them (unresolved instances left out), at most
    // UINT64_MAX; set during open for every object the top shows.
    uint64_t objectsShown = 0;
    size_t height = 0;  // levels shown below, counted by the instance passes during open

    // What handles show: the source of an instance, else the object itself.
    const ObjectNode* content() const { return isInstance ? source : this; }
};

struct ArchiveState {
    OgawaContainer container;
    int32_t formatVersion = 0;
    int32_t writerVersion = 0;
    ArchiveMetadata metadata;
    std::vector<SampleTiming> timings;
    std::vector<const ArchiveMetadata*> indexedMetadata;  // entry 0: the empty metadata
    std::deque<ArchiveMetadata> metadataStore;
    NodeStore<ObjectNode> objects;
    NodeStore<CompoundNode> compounds;
    NodeStore<PropertyNode> properties;
    NodeStore<uint32_t> nameOrders;  // the byName arrays
    CompoundNode emptyCompound;
    ArchiveMetadata emptyMetadata;
    std::string emptyName;
    ObjectNode* top = nullptr;
};

// Parses the archive in container into out (a new state).
[[nodiscard]] ErrorChain openArchiveState(const OgawaContainer& container, std::shared_ptr<ArchiveState>& out);

// Index of the first item of items whose nameOf(item) is name, by binary
// search over byName (indices ordered by name then index; null: the items
// are in that order); -1 when absent. Allocates nothing.
template <class T, class NameOf>
long findByName(const uint32_t* byName, const NodeRun<T>& items, std::string_view name, NameOf nameOf)
{
    auto at = [&](size_t k) -> size_t { return byName ? size_t(byName[k]) : k; };
    size_t lo = 0, hi = items.size();
    while (lo < hi) {
        const size_t mid = (lo + hi) / 2;
        if (std::string_view(nameOf(items[at(mid)])) < name) lo = mid + 1;
        else hi = mid;
    }
    if (lo < items.size() && std::string_view(nameOf(items[at(lo)])) == name) return long(at(lo));
    return -1;
}

// Builds sample views from their data blocks; false with the error in err.
struct SampleDecoder {
    static bool scalar(const OgawaData& data, PodType pod, uint32_t extent, const std::shared_ptr<const void>& owner,
                       SampleView& out, ErrorChain& err);
    static bool array(const OgawaData& data, const OgawaData& dims, PodType pod, uint32_t extent,
                      const std::shared_ptr<const void>& owner, SampleView& out, ErrorChain& err);
};

} // namespace ZkUtils
