// Runs a program with a shell command line and keeps its output (stdout and
// stderr together) and exit code, for end-to-end tests of the tools; and the
// fixture those tests share.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "tests/foundation/temp_dir.h"

namespace program_run {

struct ProgramRun {
    int status = -1;      // exit code; -1 when the program did not exit normally
    std::string output;   // stdout and stderr
};

// `program` is run with `args` appended as they are (the caller quotes them).
inline ProgramRun run(const std::string& program, const std::string& args)
{
    ProgramRun r;
    const std::string cmd = program + " " + args + " 2>&1";
    std::FILE* p = popen(cmd.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
    const int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

inline bool has(const ProgramRun& r, const std::string& text) { return r.output.find(text) != std::string::npos; }

// A program's end-to-end test: a fresh folder `dir` for each test, removed
// with everything in it afterwards.
class ProgramTest : public TempDirTest {
protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        dir = dir_;
    }

    std::string dir;
};

} // namespace program_run
