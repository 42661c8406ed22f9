// Walking an archive completely: every object, property and sample, with the
// texts of string samples decoded and every key checked. Used by the tests,
// the fuzz target and the benchmark; needs nothing but the archive layer.
#pragma once

#include <cstdint>

#include "alembic_reader/archive/archive.h"

namespace abctest {

struct WalkCounts {
    uint64_t objects = 0;
    uint64_t properties = 0;
    uint64_t samples = 0;
    uint64_t sampleBytes = 0;
    uint64_t badKeys = 0;  // samples whose key is not the hash of their values
};

struct WalkLimits {
    uint64_t maxObjects = UINT64_MAX;  // instances can multiply objects
    uint64_t maxSamples = UINT64_MAX;
    bool checkKeys = true;
};

// The first error stops the walk and is returned.
ErrorChain walkArchive(const ZkUtils::AlembicArchive& archive, WalkCounts& counts,
                       const WalkLimits& limits = WalkLimits());

} // namespace abctest
