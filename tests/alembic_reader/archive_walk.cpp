// Reading test archives and walking them completely.
#include "tests/alembic_reader/archive_walk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <memory>

using namespace ZkUtils;

namespace abctest {

std::string dataPath(const std::string& relative)
{
    return std::string(ZK_TESTDATA_DIR) + "/alembic/" + relative;
}

ByteSource bytesOf(std::vector<uint8_t> bytes)
{
    auto owner = std::make_shared<std::vector<uint8_t>>(std::move(bytes));
    ByteSource src;
    src.data = owner->data();
    src.size = owner->size();
    src.owner = owner;
    return src;
}

ByteSource readBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << "missing test data: " << path;
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return bytesOf(std::move(bytes));
}

std::vector<std::string> archivesIn(const std::string& folder)
{
    std::vector<std::string> names;
    const std::string dir = dataPath(folder);
    DIR* d = opendir(dir.c_str());
    EXPECT_TRUE(d != nullptr) << "missing test data folder: " << dir;
    if (!d) return names;
    while (dirent* e = readdir(d)) {
        const std::string n = e->d_name;
        if (n.size() > 4 && n.compare(n.size() - 4, 4, ".abc") == 0) names.push_back(dir + "/" + n);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

namespace {

ErrorChain walkSamples(const SampledProperty& p, bool array, WalkCounts& counts)
{
    ErrorChain err;
    for (uint64_t i = 0; i < p.numSamples(); ++i) {
        SampleView s;
        err = array ? static_cast<const ArrayProperty&>(p).readSample(i, s)
                    : static_cast<const ScalarProperty&>(p).readSample(i, s);
        if (err) return err;
        ++counts.samples;
        if (!s.keyMatches()) ++counts.badKeys;
        if (s.pod() == PodType::String) {
            std::vector<std::string> texts;
            if ((err = s.readStrings(texts))) return err;
        } else if (s.pod() == PodType::WString) {
            std::vector<std::u32string> texts;
            if ((err = s.readWideStrings(texts))) return err;
        } else {
            std::vector<uint8_t> copy(size_t(s.byteSize()));
            s.copyValues(copy.data());
        }
    }
    return err;
}

ErrorChain walkCompound(const PropertyCompound& c, WalkCounts& counts)
{
    ErrorChain err;
    for (size_t i = 0; i < c.numProperties(); ++i) {
        ++counts.properties;
        const PropertyInfo& info = c.info(i);
        if (info.kind == PropertyKind::Compound) {
            PropertyCompound sub;
            if ((err = c.compound(i, sub)) || (err = walkCompound(sub, counts))) return err;
        } else if (info.kind == PropertyKind::Scalar) {
            ScalarProperty p;
            if ((err = c.scalar(i, p)) || (err = walkSamples(p, false, counts))) return err;
        } else {
            ArrayProperty p;
            if ((err = c.array(i, p)) || (err = walkSamples(p, true, counts))) return err;
        }
    }
    return err;
}

ErrorChain walkObject(const ArchiveObject& o, WalkCounts& counts, uint64_t maxObjects)
{
    ErrorChain err;
    if (++counts.objects > maxObjects) return err;
    if ((err = walkCompound(o.properties(), counts))) return err;
    for (size_t i = 0; i < o.numChildren() && counts.objects <= maxObjects; ++i) {
        ArchiveObject child;
        if ((err = o.child(i, child)) || (err = walkObject(child, counts, maxObjects))) return err;
    }
    return err;
}

} // namespace

ErrorChain walkArchive(const AlembicArchive& archive, WalkCounts& counts, uint64_t maxObjects)
{
    return walkObject(archive.top(), counts, maxObjects);
}

} // namespace abctest
