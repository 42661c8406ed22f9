// A fresh temporary folder for one test, removed with everything in it, in
// the tests' temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include <ftw.h>
#include <unistd.h>

// Makes a new folder whose name starts with `name` in the tests' temporary
// folder ($TMPDIR, or /tmp when that is unset or empty); its path, or an
// empty text when it cannot be made.
inline std::string makeTestFolder(const char* name) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + name + "_XXXXXX";
    return mkdtemp(&pattern[0]) ? pattern : std::string();
}

class TempDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = makeTestFolder("zk_test");
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override {
        // Depth first, without following symbolic links.
        nftw(dir_.c_str(),
             [](const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); },
             16, FTW_DEPTH | FTW_PHYS);
    }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    static std::string contents(const std::string& file) {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    static void put(const std::string& file, const std::string& bytes) {
        std::ofstream(file, std::ios::binary) << bytes;
    }

    std::string dir_;
};
