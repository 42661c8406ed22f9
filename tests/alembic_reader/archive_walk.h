// Test helpers: reading archives from the shared test data and walking an
// archive completely (objects, properties, every sample).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "alembic_reader/archive/archive.h"

namespace abctest {

// Path of a file under the shared Alembic test data.
std::string dataPath(const std::string& relative);

// The whole file in memory as a byte source; fails the test when missing.
ZkUtils::ByteSource readBytes(const std::string& path);
ZkUtils::ByteSource bytesOf(std::vector<uint8_t> bytes);

// Every .abc file in a folder under the test data, sorted.
std::vector<std::string> archivesIn(const std::string& folder);

struct WalkCounts {
    uint64_t objects = 0;
    uint64_t properties = 0;
    uint64_t samples = 0;
    uint64_t badKeys = 0;  // samples whose key is not the hash of their values
};

// Visits every object, property and sample (at most maxObjects objects);
// the first error stops the walk and is returned.
ErrorChain walkArchive(const ZkUtils::AlembicArchive& archive, WalkCounts& counts,
                       uint64_t maxObjects = 1000000);

} // namespace abctest
