// Tolerant parse of "key=value;key=value" metadata texts.
#include "alembic_reader/archive/archive_metadata.h"

#include <unordered_set>

namespace ZkUtils {

// Example: "a=1;b=x=y;a=2;c;d=4" gives a=1 and b=x=y. The second a is dropped, and at "c" the next
// '=' lies past the next ';', so the parse ends before d.
ArchiveMetadata::ArchiveMetadata(std::string_view text) : text_(text)
{
    const size_t end = text.size();
    // The keys view text, which outlives the loop, so duplicate keys are found without copying
    // them.
    std::unordered_set<std::string_view> seen;  // keys so far, viewed in text
    size_t pos = 0;
    for (;;) {
        size_t semi = text.find(';', pos);
        size_t eq = text.find('=', pos);
        if (semi == std::string_view::npos) semi = end;
        if (eq == std::string_view::npos) eq = end;
        if (eq > semi) break;
        if (eq != end) {
            std::string_view key = text.substr(pos, eq - pos);
            if (seen.insert(key).second) pairs_.emplace_back(std::string(key), std::string(text.substr(eq + 1, semi - eq - 1)));
        }
        if (semi == end) break;
        pos = semi + 1;
    }
}

// A linear search. An absent key and an empty value both give the empty text; has() tells them
// apart.
std::string_view ArchiveMetadata::get(std::string_view key) const
{
    for (const auto& p : pairs_)
        if (p.first == key) return p.second;
    return {};
}

bool ArchiveMetadata::has(std::string_view key) const
{
    for (const auto& p : pairs_)
        if (p.first == key) return true;
    return false;
}

} // namespace ZkUtils
