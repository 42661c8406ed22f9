// The process's command line read when memory runs out: each allocation of
// the read fails in turn.
#include "foundation/core/error.h"
#include "foundation/process/process.h"

#include "tests/foundation/failing_sweep.h"
#include "tests/foundation/open_descriptors.h"

#include <gtest/gtest.h>

#include <new>
#include <string>

namespace {

// The file it is read from is closed however the read ends.
TEST(ProcessOutOfMemory, TheCommandLineIsReadWithoutAFileLeftOpen)
{
    const std::string whole = commandLine().cStr();
    ASSERT_FALSE(whole.empty());
    const open_descriptors::Set before = open_descriptors::now();
    std::string line;
    const long threw = failing_sweep::sweep(
        failing_sweep::kOperatorNew,
        [&] {
            // The text's own allocation failing says so with a message of
            // its own: memory ran out all the same.
            try {
                line = commandLine().cStr();
            } catch (const ZkUtils::ExceptionMsg&) {
                throw std::bad_alloc();
            }
        },
        [&](bool) { EXPECT_EQ(open_descriptors::now(), before); });
    EXPECT_GT(threw, 0);
    EXPECT_EQ(line, whole);
}

}  // namespace
