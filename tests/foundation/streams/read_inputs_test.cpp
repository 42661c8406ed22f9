// The inputs a run read, looked at once more at its success point
// (endIfInputsChanged, mapped_inputs.h): a file read through a file stream or
// a mapping and cut shorter while it is held ends the process ("NAME changed
// while it was read", exit code 1); one cut after it was let go, another file
// renamed over its name, or a file of the system's own that reads more than
// its size (/proc) does not. A read back near the start does not lower how
// far the run read; the message names the input that was cut, even once
// another was recorded after it; a mapping that cannot keep a descriptor of
// its file fails. Each case runs in a child process: the first input found
// changed stays so for the process.
#include "foundation/os/mapped_inputs.h"
#include "foundation/streams/mapped_stream.h"
#include "foundation/streams/stream.h"

#include "tests/foundation/temp_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

class ReadInputs : public TempDirTest {};

// Stream and Mapping read the file whole; ReadBack is a reader that reads
// the file's end and then goes back near its start (its descriptor recorded
// alone).
enum class Reader { Stream, Mapping, ReadBack };
enum class Change { None, CutWhileHeld, CutAfterLetGo, RenamedOver };

// Reads `file` through `reader`, changes it as `change` says, looks at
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
    } else if (reader == Reader::Mapping) {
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
    } else {
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        ReadInputRecord input;
        if (fd < 0 || input.record(fd, file.c_str()) != 0) ::_exit(2);
        input.reached(1000);
        input.reached(10);
        if ((change == Change::CutWhileHeld && !cut()) || (change == Change::RenamedOver && !renameOver()))
            ::_exit(2);
        if (change == Change::CutWhileHeld || change == Change::RenamedOver) endIfInputsChanged();
        input.forget();
        ::close(fd);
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
    for (const Reader reader : {Reader::Stream, Reader::Mapping, Reader::ReadBack}) {
        for (const Case& c : {Case{Change::None, 0, ""}, Case{Change::CutWhileHeld, 1, "in.bin changed while it was read"},
                              Case{Change::CutAfterLetGo, 0, ""}, Case{Change::RenamedOver, 0, ""}}) {
            SCOPED_TRACE(std::string(reader == Reader::Stream    ? "stream"
                                     : reader == Reader::Mapping ? "mapping"
                                                                 : "read back") +
                         ", change " + std::to_string(int(c.change)));
            put(file, std::string(1000, 'x'));
            put(other, std::string(10, 'y'));
            EXPECT_EXIT(readChangeAndLook(reader, c.change, file, other), testing::ExitedWithCode(c.exitCode), c.said);
        }
    }
}

// Two inputs read in turn, the first cut before it is let go: the message
// names the first, though the second was recorded after it.
TEST_F(ReadInputs, TheInputCutIsTheOneNamed)
{
    const std::string first = path("first.bin"), second = path("second.bin");
    put(first, std::string(1000, 'x'));
    put(second, std::string(1000, 'y'));
    const auto readBoth = [&] {
        for (const std::string& name : {first, second}) {
            const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
            ReadInputRecord input;
            if (fd < 0 || input.record(fd, name.c_str()) != 0) ::_exit(2);
            input.reached(1000);
            if (name == first && ::truncate(first.c_str(), 100) != 0) ::_exit(2);
            input.forget();
            ::close(fd);
        }
        endIfInputsChanged();
        ::_exit(0);
    };
    EXPECT_EXIT(readBoth(), testing::ExitedWithCode(1), "first.bin changed while it was read");
}

// A mapping's record keeps a copy of the file's descriptor, to look at the
// file once the caller's is closed: with no descriptor left for the copy
// (the file's own open takes the last one), the mapping fails with the
// system's reason rather than live unwatched.
TEST_F(ReadInputs, AMappingWithNoDescriptorLeftForItsRecordFails)
{
    const std::string file = path("in.bin");
    put(file, std::string(1000, 'x'));
    const auto mapWithOneDescriptorLeft = [&] {
        // Mapped once first, with descriptors left: a sanitizer's checks of
        // the streams' types (which take descriptors of their own) are then
        // made and kept.
        if (!mapWholeFile(file.c_str())) ::_exit(2);
        const int lowest = ::fcntl(STDERR_FILENO, F_DUPFD, 0);
        struct rlimit limit;
        if (lowest < 0 || ::close(lowest) != 0 || ::getrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(2);
        limit.rlim_cur = rlim_t(lowest) + 1;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(2);
        int error = 0;
        const bool mapped = mapWholeFile(file.c_str(), &error) != nullptr;
        std::fprintf(stderr, "%s\n", mapped ? "mapped" : std::strerror(error));
        ::_exit(mapped ? 0 : 1);
    };
    EXPECT_EXIT(mapWithOneDescriptorLeft(), testing::ExitedWithCode(1), std::strerror(EMFILE));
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
