// The temporary-file gate when memory runs out: each allocation of a look
// for it, of its making and of a pass through it fails in turn.
#include "foundation/os/temporary_file_gate.h"

#include "tests/foundation/failing_sweep.h"
#include "tests/foundation/open_descriptors.h"
#include "tests/foundation/temp_dir.h"
#include "tests/watched_closes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

namespace {

class TemporaryFileGateOutOfMemory : public TempDirTest {};

// The lock of the gate made below: it is never freed (other copies of the
// library may hold it), and kept here it is not taken for a leak.
void* keptGateLock = nullptr;

// Nothing is left behind by a look or a making that memory runs out for:
// after every run the process holds the descriptors it held before (the
// listing of the open files is closed, a gate half made has no file left
// that a later look would find), and none was closed twice; a gate half made
// has no lock left either. A pass whose recording of its folder throws lets
// the gate go: the clean-up's shut, which waits for every pass, ends.
TEST_F(TemporaryFileGateOutOfMemory, NothingIsLeftOpenOrHeld)
{
    bool exists = false;
    ASSERT_EQ(lookForTemporaryFileGate(exists), 0);
    if (exists) GTEST_SKIP() << "this process has a gate already";
    // An open file numbered 64 or more: the look builds a name for it too
    // long to be kept without an allocation, while the listing is open.
    const int opened = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(opened, 0);
    const int high = ::fcntl(opened, F_DUPFD_CLOEXEC, 64);
    ::close(opened);
    ASSERT_GE(high, 64);
    const open_descriptors::Set before = open_descriptors::now();
    watched_closes::reset();

    TemporaryFileGate gate;
    int made = -1;
    long threw = failing_sweep::sweep(
        failing_sweep::kOperatorNew, [&] { made = makeTemporaryFileGate(gate); },
        [&](bool thrown) {
            open_descriptors::Set open = open_descriptors::now();
            if (!thrown && made == 0) {
                EXPECT_EQ(open.erase(gate.fd), 1u);
                EXPECT_EQ(open, before);
                return;
            }
            EXPECT_EQ(open, before);
            bool found = true;
            EXPECT_EQ(lookForTemporaryFileGate(found), 0);
            EXPECT_FALSE(found);
            EXPECT_EQ(gate.fd, -1);
        });
    EXPECT_GT(threw, 1);
    ASSERT_EQ(made, 0);
    keptGateLock = gate.lock;
    const open_descriptors::Set withGate = open_descriptors::now();

    char* real = ::realpath(dir_.c_str(), nullptr);
    ASSERT_NE(real, nullptr);
    const std::string folder = real;
    ::free(real);
    int recorded = -1;
    threw = failing_sweep::sweep(
        failing_sweep::kOperatorNew,
        [&] {
            const TemporaryFilePass pass(dir_);
            recorded = pass.error();
        },
        [&](bool thrown) {
            EXPECT_EQ(open_descriptors::now(), withGate);
            if (!thrown) {
                EXPECT_EQ(recorded, 0);
            }
        });
    EXPECT_GT(threw, 0);
    EXPECT_EQ(watched_closes::wrong(), "");

    // Shut on a thread of its own: a pass left holding the gate would keep
    // it waiting for ever.
    std::promise<std::vector<std::string>> shut;
    std::future<std::vector<std::string>> folders = shut.get_future();
    std::thread shutter([&shut, gate] {
        std::vector<std::string> recordedFolders;
        shutTemporaryFileGate(gate, recordedFolders);
        shut.set_value(recordedFolders);
    });
    const bool ended = folders.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    // The gate is not found any more: later looks in this process find none.
    ::close(gate.fd);
    ::close(high);
    if (!ended) {
        shutter.detach();
        FAIL() << "the gate is still held after the passes ended";
    }
    shutter.join();
    EXPECT_EQ(folders.get(), std::vector<std::string>{folder});
}

}  // namespace
