// Metadata of an archive, object or property: a dictionary of texts.
//
// Stored form: "key=value" pairs joined by ';', no escaping. Parsing is the
// tolerant rule every reader of the format applies, so that damaged texts read
// the same everywhere:
//   - a pair splits at its first '=' (values may hold '=');
//   - a segment without '=' before the next ';' ends the parse;
//   - the first of duplicate keys wins; an empty key is kept.
// The raw text is kept as stored.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ZkUtils {

class ArchiveMetadata {
public:
    ArchiveMetadata() = default;
    // Parses text (bytes, no terminator needed).
    explicit ArchiveMetadata(std::string_view text);

    // Value of key, or the empty text when the key is absent.
    std::string_view get(std::string_view key) const;
    bool has(std::string_view key) const;
    // Pairs in stored order.
    const std::vector<std::pair<std::string, std::string>>& pairs() const { return pairs_; }
    const std::string& text() const { return text_; }
    bool empty() const { return pairs_.empty(); }

private:
    std::string text_;
    std::vector<std::pair<std::string, std::string>> pairs_;
};

} // namespace ZkUtils
