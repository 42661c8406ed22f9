// Splitting an object path into names, on a position of its own.
#include "alembic_reader/voxels/object_path.h"

#include <cstring>

namespace ZkUtils {
namespace {

bool isSeparator(char c) { return c == '/' || c == '|' || c == '"'; }

} // namespace

ObjectPathTokens::ObjectPathTokens(const char* objectPath)
{
    const char* p = objectPath ? objectPath : "";
    if (std::strncmp(p, "ABC/", 4) != 0) path_ = "ABC/";
    path_ += p;
}

bool ObjectPathTokens::next(std::string_view& token)
{
    while (pos_ < path_.size() && isSeparator(path_[pos_]))
        ++pos_;
    if (pos_ >= path_.size()) return false;
    const size_t start = pos_;
    while (pos_ < path_.size() && !isSeparator(path_[pos_]))
        ++pos_;
    token = std::string_view(path_).substr(start, pos_ - start);
    return true;
}

} // namespace ZkUtils
