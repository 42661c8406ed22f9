// The parsed structure of an open archive (internal to this folder).
//
// Built once by openArchiveState, then never changed: the handles of
// archive.h point into it and share it by count. Nodes live in deques owned
// by the state, so their addresses are stable.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "alembic_reader/archive/archive.h"

namespace ZkUtils {

struct PropertyNode {
    PropertyInfo info;
    OgawaGroup samples;                      // scalar: one data ref per stored sample; array: two
    const CompoundNode* compound = nullptr;  // compound properties
};

struct CompoundNode {
    std::vector<const PropertyNode*> properties;  // stored order
    std::vector<uint32_t> byName;                  // indices ordered by (name, index)
};

struct ObjectNode {
    std::string name;
    const ArchiveMetadata* metadata = nullptr;
    const ObjectNode* parent = nullptr;
    const CompoundNode* properties = nullptr;  // never null after parsing
    std::vector<ObjectNode*> children;
    std::vector<uint32_t> byName;  // indices ordered by (name, index)
    Digest128 propertiesDigest;
    Digest128 childrenDigest;

    // Instances: source path, the resolved source (never itself an instance),
    // or why it could not be resolved.
    bool isInstance = false;
    std::string sourcePath;
    const ObjectNode* source = nullptr;
    ErrorChain sourceError;
    uint8_t mark = 0;  // work mark of the instance passes during open
    // Objects a walk from here meets: this one and every object below it as
    // instances show them (unresolved instances left out), at most
    // UINT64_MAX; set during open for every object the top shows.
    uint64_t objectsShown = 0;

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
    std::deque<ObjectNode> objects;
    std::deque<CompoundNode> compounds;
    std::deque<PropertyNode> properties;
    CompoundNode emptyCompound;
    ArchiveMetadata emptyMetadata;
    std::string emptyName;
    ObjectNode* top = nullptr;
};

// Parses the archive in container into out (a new state).
[[nodiscard]] ErrorChain openArchiveState(const OgawaContainer& container, std::shared_ptr<ArchiveState>& out);

// Index of the first entry of name in byName (ordered by name then index) of
// items whose name is nameOf(item); -1 when absent.
template <class Items, class NameOf>
long findByName(const std::vector<uint32_t>& byName, const Items& items, std::string_view name, NameOf nameOf)
{
    size_t lo = 0, hi = byName.size();
    while (lo < hi) {
        const size_t mid = (lo + hi) / 2;
        if (std::string_view(nameOf(items[byName[mid]])) < name) lo = mid + 1;
        else hi = mid;
    }
    if (lo < byName.size() && std::string_view(nameOf(items[byName[lo]])) == name) return long(byName[lo]);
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
