// Parsers of the archive's header blocks (internal to this folder):
//   time-sampling table   records {u32 maxSample, f64 time per cycle,
//                         u32 count, count x f64 times};
//   indexed metadata      entries {u8 length, text}; entry k has index k + 1,
//                         index 0 is the empty metadata;
//   object headers        per child {u32 name length, name, u8 metadata index
//                         [, u32 length, inline text when the index is 255]},
//                         then a 32-byte trailer: properties digest, children
//                         digest;
//   property headers      per property a u32 info word and fields whose width
//                         (1, 2 or 4 bytes) the info word's size hint gives.
// Every field is checked against the block before it is read.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "alembic_reader/archive/archive.h"

namespace ZkUtils {

[[nodiscard]] ErrorChain parseTimeSamplings(const OgawaData& block, std::vector<SampleTiming>& out);

// Indexed metadata entries go to store; table gets entry 0 (empty) and one
// pointer per entry.
[[nodiscard]] ErrorChain parseIndexedMetadata(const OgawaData& block, std::deque<ArchiveMetadata>& store,
                                              std::vector<const ArchiveMetadata*>& table);

struct ObjectHeader {
    std::string name;
    const ArchiveMetadata* metadata = nullptr;
};

// Child headers and the owner's digests. Inline metadata goes to store.
[[nodiscard]] ErrorChain parseObjectHeaders(const OgawaData& block, const std::vector<const ArchiveMetadata*>& table,
                                            std::deque<ArchiveMetadata>& store, std::vector<ObjectHeader>& headers,
                                            Digest128& propertiesDigest, Digest128& childrenDigest);

// Property headers; the time-sampling index is checked against numTimings.
[[nodiscard]] ErrorChain parsePropertyHeaders(const OgawaData& block, const std::vector<const ArchiveMetadata*>& table,
                                              std::deque<ArchiveMetadata>& store, size_t numTimings,
                                              std::vector<PropertyInfo>& headers);

} // namespace ZkUtils
