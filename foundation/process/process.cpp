// Process figures read from /proc.
#include "foundation/process/process.h"

#include "foundation/os/system_handles.h"
#include "foundation/text/textformat.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int getProcessId() { return int(::getpid()); }

namespace {

// Reads a whole /proc file (they report size 0) into out.
bool readProcFile(const char* path, std::string& out) {
    // Closed however the read ends: the text grows while it is open.
    const StreamHandle f(std::fopen(path, "rb"));
    if (!f)
        return false;
    out.clear();
    char chunk[4096];
    size_t n;
    // Reads until fread returns nothing; ferror then tells a failed read from a normal end.
    while ((n = std::fread(chunk, 1, sizeof chunk, f.get())) > 0)
        out.append(chunk, n);
    return !std::ferror(f.get());
}

void appendQuoted(std::string& line, const std::string& arg) {
    // Backslashes are escaped only inside quotes, so an unquoted C:\dir passes through as is.
    if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) {
        line += arg;
        return;
    }
    line.push_back('"');
    for (char c : arg) {
        if (c == '"' || c == '\\')
            line.push_back('\\');
        line.push_back(c);
    }
    line.push_back('"');
}

}  // namespace

CharString commandLine() {
    std::string raw;
    if (!readProcFile("/proc/self/cmdline", raw))
        return CharString();
    std::string line;
    size_t start = 0;
    while (start < raw.size()) {
        // Arguments are ended by NUL bytes; npos covers a last one without its NUL. The arguments
        // ls, -l and my file give ls -l "my file".
        size_t end = raw.find('\0', start);
        if (end == std::string::npos)
            end = raw.size();
        if (!line.empty())
            line.push_back(' ');
        appendQuoted(line, raw.substr(start, end - start));
        start = end + 1;
    }
    return CharString(line.c_str());
}

bool moduleFileName(char* buf, int size, int pid) {
    if (!buf || size < 1)
        return false;
    buf[0] = 0;
    if (pid < 0)
        return false;
    char link[64];
    if (pid == 0)
        std::snprintf(link, sizeof link, "/proc/self/exe");
    else
        std::snprintf(link, sizeof link, "/proc/%d/exe", pid);
    // readlink writes no terminator and at most size bytes, so a result of size may be cut and is
    // refused.
    const ssize_t n = ::readlink(link, buf, size_t(size));
    if (n < 0 || n >= size) {
        buf[0] = 0;
        return false;
    }
    buf[n] = 0;
    return true;
}

bool moduleDir(char* buf, int size) {
    if (!moduleFileName(buf, size, 0))
        return false;
    char* last = std::strrchr(buf, '/');
    // Cutting just after the last slash keeps it: /usr/bin/tool gives /usr/bin/.
    if (last)
        last[1] = 0;
    return true;
}

int64_t workingSetMB() {
    std::string status;
    if (!readProcFile("/proc/self/status", status))
        return -1;
    // The newline anchors the match to a line start; the 7 characters of "\nVmRSS:" are skipped
    // before the number.
    const size_t at = status.find("\nVmRSS:");
    if (at == std::string::npos)
        return -1;
    const long long kb = std::strtoll(status.c_str() + at + 7, nullptr, 10);
    // The multiplication binds before the shift, so kilobytes become bytes, then whole MB: 2047 kB
    // gives 1.
    return kb < 0 ? -1 : int64_t(kb) * 1024 >> 20;
}

bool workingSetText(char* buf, int size) {
    if (!buf || size < 1)
        return false;
    buf[0] = 0;
    const int64_t mb = workingSetMB();
    if (mb < 0)
        return false;
    // Any negative result from printToBuffer counts as failure.
    return printToBuffer(buf, size, "Working set: %lld MB", static_cast<long long>(mb)) >= 0;
}

int setEnvVar(const char* name, const char* value) {
    if (!name || !*name)
        return -1;
    // A null value is set as an empty string, and an existing variable is overwritten.
    return ::setenv(name, value ? value : "", 1) == 0 ? 0 : errno;
}
