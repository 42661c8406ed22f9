// Host progress adapter: what reaches the host's progress display, in order.
#include <gtest/gtest.h>

#include "foundation/core/error.h"
#include "mudbox_exporter/mudbox_progress.h"
#include "platform/mudbox/interface.h"
#include "platform/mudbox/kernel.h"

namespace {

using K = mudbox::ProgressCall;

// The host is declared before the adapter, so it is constructed first and its address is valid
// when `progress` is initialized.
class MudboxProgressTest : public testing::Test {
protected:
    MudboxProgressTest() { host.SetProgressOutput(nullptr); }

    // Reduces the host's recorded progress calls to their kinds, so a test can check the call
    // order with one vector comparison.
    std::vector<K::Kind> kinds() const {
        std::vector<K::Kind> out;
        for (const K& c : host.ProgressLog()) out.push_back(c.kind);
        return out;
    }

    mudbox::Interface host;
    MudboxProgress progress{&host};
};

TEST_F(MudboxProgressTest, MeasuredStepReachesTheHostInOrder) {
    // Calls go through the ZkUtils::ProgressCallback base reference, as a caller holding only the
    // callback would make them.
    ZkUtils::ProgressCallback& cb = progress;
    cb.setStepName("Cutting voxel");
    cb.setTotal(40);
    cb.startProgress();
    cb.setProgress(0);
    cb.setProgress(25);
    // checkAbort polls the host, so an IsCancelRequested entry appears between the second and
    // third Set.
    EXPECT_EQ(cb.checkAbort(), 0);
    cb.setProgress(40);
    cb.endProgress();

    EXPECT_EQ(kinds(),
              (std::vector<K::Kind>{K::Start, K::Set, K::Set, K::IsCancelRequested, K::Set, K::End}));
    // The step name does not reach the host: Start carries empty text, the stored total 40 as its
    // value, number 1.0 and no flags.
    const auto& log = host.ProgressLog();
    EXPECT_TRUE(log[0].text.isEmpty());
    EXPECT_EQ(log[0].value, 40u);
    EXPECT_EQ(log[0].number, 1.0f);
    EXPECT_EQ(log[0].flags, 0);
    EXPECT_EQ(log[2].value, 25u);
    EXPECT_EQ(cb.getTotal(), 40);
    EXPECT_EQ(cb.getProgress(), 40);
}

TEST_F(MudboxProgressTest, StepWithoutTotalAndNegativePosition) {
    // A step started before any total starts the host step with total 0.
    progress.startProgress();
    progress.endProgress();
    ASSERT_EQ(host.ProgressLog().size(), 2u);
    // With no total set, the host step starts with value 0.
    EXPECT_EQ(host.ProgressLog()[0].value, 0u);

    // A negative position reaches the host reinterpreted as unsigned and is kept as given.
    progress.setProgress(-5);
    EXPECT_EQ(host.ProgressLog().back().kind, K::Set);
    // 4294967291 is 2^32 - 5, the bit pattern of -5 read as a 32-bit unsigned value.
    EXPECT_EQ(host.ProgressLog().back().value, 4294967291u);
    EXPECT_EQ(progress.getProgress(), -5);
}

TEST_F(MudboxProgressTest, TextAndHousekeepingNeverReachTheHost) {
    ZkUtils::ProgressCallback& cb = progress;
    cb.setStepName("Reading voxel");
    cb.print("plain");
    cb.info("Processing voxel %i of %i", 1, 3);
    cb.warning("w %s", "x");
    cb.error("e %d", 9998);
    cb.debug("d");
    cb.logMessage(0, 30000, "Setting up %i thread(s)\n", 4);
    cb.printErrors(ErrorChain());
    cb.indent();
    cb.unindent();
    cb.setTaskInfo(nullptr);
    cb.pumpEvents();
    cb.done();
    cb.reserved6();
    cb.reserved14();
    cb.reserved17();
    cb.reserved18();
    cb.reserved21();
    cb.reserved22();
    cb.reserved25();
    cb.reserved26();
    EXPECT_EQ(cb.reserved0(), 0);
    EXPECT_EQ(cb.reserved1(), 0);
    EXPECT_EQ(cb.reserved13(), 0);
    EXPECT_EQ(cb.needsEventPump(), 0);
    cb.setTotal(7);  // stored only
    // setTotal, the text calls, indentation, event pumping and the reserved calls all left the log
    // empty.
    EXPECT_TRUE(host.ProgressLog().empty());
}

TEST_F(MudboxProgressTest, CancelRequestIsReportedWhileTheHostReportsIt) {
    // Each checkAbort and isAborted makes one host poll; the answers show the cancel reported from
    // the poll after the first two, and it stays reported on every later poll.
    host.RequestCancelFromPoll(2);
    const int answers[] = {progress.checkAbort(), progress.isAborted(), progress.checkAbort(),
                           progress.isAborted(), progress.checkAbort()};
    EXPECT_EQ(std::vector<int>(std::begin(answers), std::end(answers)), (std::vector<int>{0, 0, 1, 1, 1}));
    EXPECT_EQ(host.ProgressLog().size(), 5u);
    // With -1 the host reports no cancel again, so the next poll returns 0.
    host.RequestCancelFromPoll(-1);
    EXPECT_EQ(progress.checkAbort(), 0);
}

// The kernel's interface is shared by every user, so its progress log is cleared both before and
// after this test.
TEST(MudboxProgress, DefaultAdapterUsesTheKernelInterface) {
    mudbox::Interface* ui = mudbox::Kernel::Instance()->Interface();
    ui->SetProgressOutput(nullptr);
    ui->ClearProgressLog();
    // Constructed without a host, the adapter reports to the kernel singleton's interface.
    MudboxProgress progress;
    progress.setTotal(3);
    progress.startProgress();
    progress.endProgress();
    ASSERT_EQ(ui->ProgressLog().size(), 2u);
    EXPECT_EQ(ui->ProgressLog()[0].value, 3u);
    ui->ClearProgressLog();
}

}  // namespace
