// Fuzz target over opening an Alembic archive and walking it: every object,
// property and sample, texts decoded and keys checked. A walk is bounded in
// objects and samples, since instances and repeated samples can make a small
// file stand for very many of them. Any crash, sanitizer report, leak or
// timeout is a finding. Seeds: the test archives, read in place (see
// scripts/test.d/fuzz.sh).
#include <cstddef>
#include <cstdint>

#include "alembic_reader/archive/archive.h"
#include "tests/alembic_reader/archive_walk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ZkUtils::ByteSource bytes;
    bytes.data = data;
    bytes.size = size;
    ZkUtils::AlembicArchive archive;
    if (ZkUtils::AlembicArchive::openBytes(bytes, archive) != ZkUtils::ArchiveOpenStatus::Opened) return 0;
    abctest::WalkCounts counts;
    abctest::WalkLimits limits;
    limits.maxObjects = 2000;
    limits.maxSamples = 20000;
    (void)abctest::walkArchive(archive, counts, limits);
    return 0;
}
