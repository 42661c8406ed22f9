// Reading the shared test archives.
#include "tests/alembic_reader/test_data.h"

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
    // The vector moves into a shared_ptr held by src.owner, so data and size point at that heap
    // copy and stay valid while any copy of the source lives.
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
    // EXPECT rather than ASSERT: a missing file fails the test but still returns, here as an empty
    // source of size 0.
    EXPECT_TRUE(in.good()) << "missing test data: " << path;
    // The extra parentheses keep the declaration from parsing as a function.
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return bytesOf(std::move(bytes));
}

std::vector<std::string> archivesIn(const std::string& folder)
{
    std::vector<std::string> names;
    const std::string dir = dataPath(folder);
    DIR* d = opendir(dir.c_str());
    EXPECT_TRUE(d != nullptr) << "missing test data folder: " << dir;
    // A missing folder yields an empty list.
    if (!d) return names;
    while (dirent* e = readdir(d)) {
        const std::string n = e->d_name;
        // A name must be longer than ".abc" and end in exactly those four lowercase characters.
        if (n.size() > 4 && n.compare(n.size() - 4, 4, ".abc") == 0) names.push_back(dir + "/" + n);
    }
    closedir(d);
    // readdir gives no set order; sorting the full paths keeps the list the same from run to run.
    std::sort(names.begin(), names.end());
    return names;
}

std::string errorText(const ErrorChain& e)
{
    char buf[4096];
    errorChainToText(e, buf, sizeof buf);
    return buf;
}

} // namespace abctest
