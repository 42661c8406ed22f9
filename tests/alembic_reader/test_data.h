// Test helpers: the shared Alembic test archives, read in place.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "alembic_reader/ogawa/ogawa_container.h"
#include "foundation/core/error.h"

namespace abctest {

// Path of a file under the shared Alembic test data.
std::string dataPath(const std::string& relative);

// The whole file in memory as a byte source; fails the test when missing.
ZkUtils::ByteSource readBytes(const std::string& path);
ZkUtils::ByteSource bytesOf(std::vector<uint8_t> bytes);

// Every .abc file in a folder under the test data, sorted; fails the test
// when the folder is missing.
std::vector<std::string> archivesIn(const std::string& folder);

// The text of an error chain ("No error" for none).
std::string errorText(const ErrorChain& e);

} // namespace abctest
