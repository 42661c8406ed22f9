// The inputs a run read, looked at once more at its success point
// (endIfInputsChanged, mapped_inputs.h): a file read through a file stream or
// a mapping and cut shorter while it is held ends the process ("NAME changed
// while it was read", exit code 1); one cut after it was let go, another file
// renamed over its name, or a file of the system's own that reads more than
// its size (/proc) does not. Each case runs in a child process: the first
// input found changed stays so for the process.
#include "foundation/os/mapped_inputs.h"
#include "foundation/streams/mapped_stream.h"
#include "foundation/streams/stream.h"

#include "tests/foundation/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include <unistd.h>

namespace {

class ReadInputs : public TempDirTest {};

enum class Reader { Stream, Mapping };
enum class Change { None, CutWhileHeld, CutAfterLetGo, RenamedOver };

// Reads `file` whole through `reader`, changes it as `change` says, looks at
// the inputs and ends the process with 0 when it returns.
[[noreturn]] void readChangeAndLook(Reader reader, Change change, const std::string& file, const std::string& other)
{
    const auto cut = [&] { return ::truncate(file.c_str(), 100) == 0; };
    const auto renameOver = [&] { return std::rename(other.c_str(), file.c_str()) == 0; };
    if (reader == Reader::Stream) {
        PFileStream stream;
        char bytes[4096];
        int got = 0;
        if (stream.openFile(file.c_str(), PFileStream::ACCESS_READ, PFileStream::SHARE_READ, 0) != 0 ||
            stream.read(bytes, sizeof bytes, &got) != 0 || got != 1000)
            ::_exit(2);
        if ((change == Change::CutWhileHeld && !cut()) || (change == Change::RenamedOver && !renameOver()))
            ::_exit(2);
        if (change == Change::CutWhileHeld || change == Change::RenamedOver) endIfInputsChanged();
        stream.close();
    } else {
        std::shared_ptr<PMMFileStream> view = mapWholeFile(file.c_str());
        if (!view || view->length() != 1000) ::_exit(2);
        long sum = 0;
        for (int i = 0; i < 1000; ++i) sum += view->data()[i];
        if (sum < 0) ::_exit(2);
        // The mapping's pages past the cut are not touched again.
        if ((change == Change::CutWhileHeld && !cut()) || (change == Change::RenamedOver && !renameOver()))
            ::_exit(2);
        if (change == Change::CutWhileHeld || change == Change::RenamedOver) endIfInputsChanged();
        view.reset();
    }
    if (change == Change::CutAfterLetGo && !cut()) ::_exit(2);
    endIfInputsChanged();
    ::_exit(0);
}

TEST_F(ReadInputs, OnlyAFileCutWhileItIsHeldEndsTheRun)
{
    const std::string file = path("in.bin"), other = path("other.bin");
    struct Case {
        Change change;
        int exitCode;
        const char* said;
    };
    for (const Reader reader : {Reader::Stream, Reader::Mapping}) {
        for (const Case& c : {Case{Change::None, 0, ""}, Case{Change::CutWhileHeld, 1, "in.bin changed while it was read"},
                              Case{Change::CutAfterLetGo, 0, ""}, Case{Change::RenamedOver, 0, ""}}) {
            SCOPED_TRACE(std::string(reader == Reader::Stream ? "stream" : "mapping") + ", change " +
                         std::to_string(int(c.change)));
            put(file, std::string(1000, 'x'));
            put(other, std::string(10, 'y'));
            EXPECT_EXIT(readChangeAndLook(reader, c.change, file, other), testing::ExitedWithCode(c.exitCode), c.said);
        }
    }
}

// A file of the system's own reads more than its size (0): it is no input
// cut shorter.
TEST_F(ReadInputs, AFileOfTheSystemsOwnIsNoInputCut)
{
    const auto readStatus = [] {
        PFileStream stream;
        char bytes[256];
        int got = 0;
        if (stream.openFile("/proc/self/status", PFileStream::ACCESS_READ, PFileStream::SHARE_READ, 0) != 0 ||
            stream.read(bytes, sizeof bytes, &got) != 0 || got == 0)
            ::_exit(2);
        endIfInputsChanged();
        ::_exit(0);
    };
    EXPECT_EXIT(readStatus(), testing::ExitedWithCode(0), "");
}

} // namespace
