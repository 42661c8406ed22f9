// Helpers for tests of file replacement: a file's bytes, written and read,
// the temporary files a replacing writer leaves in a folder (there should be
// none), and the descriptors the process holds.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

namespace replaced_files {

// The whole file, or an empty text when it cannot be read.
inline std::string readBytes(const std::string& path)
{
    std::string out;
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
        std::fclose(f);
    }
    return out;
}

// Makes or empties the file and writes `bytes` to it; false when it cannot.
inline bool writeBytes(const std::string& path, const std::string& bytes)
{
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && written;
}

// Files in the folder named as the writer names its temporary files.
inline int temporaryFiles(const std::string& folder)
{
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        if (e.path().filename().string().rfind(".zktmp-", 0) == 0) ++n;
    return n;
}

// Descriptors the process holds open (a replaced file's hold is one).
inline int openDescriptors()
{
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++n;
    }
    return n;
}

}  // namespace replaced_files
