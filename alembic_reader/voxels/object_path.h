// The object path of an Alembic mesh file, split into object names.
//
// The path is relative to the top object "ABC", which may be named as its
// first component ("ABC/group/mesh" and "group/mesh" name the same object).
// Components are separated by '/', '|' or '"'; empty components are
// skipped. The first token is always the top object's.
//
// Each tokenizer keeps its own position (no shared state), so paths may be
// split on any number of threads at once.
#pragma once

#include <string>
#include <string_view>

namespace ZkUtils {

class ObjectPathTokens {
public:
    explicit ObjectPathTokens(const char* objectPath);
    // The next component; false when the path is used up.
    bool next(std::string_view& token);

private:
    std::string path_;
    size_t pos_ = 0;
};

} // namespace ZkUtils
