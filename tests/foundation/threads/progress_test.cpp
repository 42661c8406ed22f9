/*
 * Tests ProgressCallback through RecordingProgress, which stores each logged text with its level
 * and indent depth, along with the step names, totals, positions and start and end counts it was
 * given. The four formatted senders log at fixed levels, and any formatted result of 512
 * characters or more is dropped whole rather than cut. print passes text on at level 20000 without
 * formatting or a bound, while printErrors logs an error chain at level 0 cut to 511 characters.
 * One test drives the progress API and checks that cancelling sticks.
 */
#include "foundation/core/error.h"
#include "foundation/threads/progress.h"
#include "foundation/threads/recording_progress.h"

#include <gtest/gtest.h>

#include <string>

using ZkUtils::ProgressCallback;
using ZkUtils::RecordingProgress;

namespace {

enum class Op { Debug, Warning, Error, Info };

// The body goes through "%s", so any '%' inside it is never read as a format.
void send(ProgressCallback& cb, Op op, const std::string& body) {
    switch (op) {
    case Op::Debug: cb.debug("%s", body.c_str()); break;
    case Op::Warning: cb.warning("%s", body.c_str()); break;
    case Op::Error: cb.error("%s", body.c_str()); break;
    case Op::Info: cb.info("%s", body.c_str()); break;
    }
}

struct LevelCase {
    Op op;
    int level;
};

// The level each sender must reach, in the order of the Op values.
const LevelCase kLevelCases[] = {
    {Op::Debug, 39998}, {Op::Warning, 19998}, {Op::Error, 9998}, {Op::Info, 20000}};

}  // namespace

TEST(ProgressCallback, FormattedMessagesReachLogMessageOnceAtTheirLevel) {
    for (const LevelCase& c : kLevelCases) {
        RecordingProgress rec;
        switch (c.op) {
        case Op::Debug: rec.debug("voxel %i of %i: %s", 3, 7, "ok"); break;
        case Op::Warning: rec.warning("voxel %i of %i: %s", 3, 7, "ok"); break;
        case Op::Error: rec.error("voxel %i of %i: %s", 3, 7, "ok"); break;
        case Op::Info: rec.info("voxel %i of %i: %s", 3, 7, "ok"); break;
        }
        ASSERT_EQ(rec.messages.size(), 1u) << "level " << c.level;
        EXPECT_EQ(rec.messages[0].level, c.level);
        EXPECT_EQ(rec.messages[0].text, "voxel 3 of 7: ok");
    }
}

TEST(ProgressCallback, MessageOf512CharactersOrMoreIsDroppedNotCut) {
    for (const LevelCase& c : kLevelCases) {
        // The lengths sit around the bound: up to 511 characters is kept, and 512 or more is
        // dropped.
        for (size_t length : {0u, 1u, 510u, 511u, 512u, 513u, 4000u}) {
            RecordingProgress rec;
            const std::string body(length, 'x');
            send(rec, c.op, body);
            if (length <= 511) {
                ASSERT_EQ(rec.messages.size(), 1u) << length;
                EXPECT_EQ(rec.messages[0].text, body);
                EXPECT_EQ(rec.messages[0].level, c.level);
            } else {
                EXPECT_TRUE(rec.messages.empty()) << length;
            }
        }
    }
    // The bound applies to the formatted result, not to the format.
    RecordingProgress rec;
    // The five-character format pads 5 with zeros to a 511-character result, which is kept. With
    // %0512d the result reaches 512 and is dropped, so the count stays at 1.
    rec.info("%0511d", 5);
    ASSERT_EQ(rec.messages.size(), 1u);
    EXPECT_EQ(rec.messages[0].text.size(), 511u);
    rec.info("%0512d", 5);
    EXPECT_EQ(rec.messages.size(), 1u);
}

TEST(ProgressCallback, PrintPassesTextOnWithoutBoundAndUnformatted) {
    RecordingProgress rec;
    const std::string longText(3000, 'p');
    rec.print(longText.c_str());
    // The '%' characters here stay literal because print does not format.
    rec.print("100% done %s");
    ASSERT_EQ(rec.messages.size(), 2u);
    EXPECT_EQ(rec.messages[0].text, longText);
    EXPECT_EQ(rec.messages[0].level, 20000);
    EXPECT_EQ(rec.messages[1].text, "100% done %s");
}

TEST(RecordingProgress, RecordsStepsAndCancelsAfterTheGivenNumberOfPolls) {
    RecordingProgress rec;
    // The first two polls, at i = 0 and 1, return 0, and the third, at i = 2, asks to stop. That
    // is why positions holds 0, 1 and 2 and stoppedAt is 2.
    rec.cancelAfterPolls = 2;
    ProgressCallback& cb = rec;
    cb.setStepName("Saving");
    cb.setTotal(10);
    cb.startProgress();
    int stoppedAt = -1;
    for (int i = 0; i < 10; ++i) {
        cb.setProgress(i);
        if (cb.checkAbort()) {
            stoppedAt = i;
            break;
        }
    }
    cb.endProgress();
    EXPECT_EQ(stoppedAt, 2);
    EXPECT_NE(cb.isAborted(), 0);  // stays cancelled
    EXPECT_EQ(rec.totals, std::vector<int>{10});
    EXPECT_EQ(rec.positions, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(rec.stepNames, std::vector<std::string>{"Saving"});
    EXPECT_EQ(rec.startCount, 1);
    EXPECT_EQ(rec.endCount, 1);
    EXPECT_EQ(cb.getTotal(), 10);
    EXPECT_EQ(cb.getProgress(), 2);

    cb.indent();
    cb.info("inside");
    cb.unindent();
    ASSERT_EQ(rec.messages.size(), 1u);
    // The message records the depth of 1 that was in force when info was called, before unindent.
    EXPECT_EQ(rec.messages[0].indentDepth, 1);
    EXPECT_EQ(rec.textsAt(20000), std::vector<std::string>{"inside"});
    // Every call here came from the test's own thread, so the counter of calls from other threads
    // stays 0.
    EXPECT_EQ(rec.foreignThreadCalls.load(), 0);
}

TEST(ProgressCallback, PrintErrorsLogsTheChainTextAtLevelZeroCutTo511) {
    RecordingProgress rec;
    ErrorChain none;
    // An empty chain is logged as "No error".
    rec.printErrors(none);
    ErrorChain chain;
    makeError(chain, "loadLib", 2, "cannot open %s", "x.so");
    addError(chain, nullptr, -1, "%s", "outer");
    rec.printErrors(chain);
    ErrorChain longChain;
    makeError(longChain, "S", 1, "%s", std::string(500, 'a').c_str());
    addError(longChain, "T", 1, "%s", std::string(500, 'b').c_str());
    rec.printErrors(longChain);

    ASSERT_EQ(rec.messages.size(), 3u);
    for (const auto& m : rec.messages)
        EXPECT_EQ(m.level, 0);
    EXPECT_EQ(rec.messages[0].text, "No error");
    // The text of the error added last comes first, with " | " between errors and the name in
    // brackets only when one was given.
    EXPECT_EQ(rec.messages[1].text, "outer | [loadLib] cannot open x.so");
    // Two 500-character texts plus their framing go past the bound, so the text is cut to 511
    // characters and still begins with the last error added.
    EXPECT_EQ(rec.messages[2].text.size(), 511u);
    EXPECT_EQ(rec.messages[2].text.substr(0, 5), "[T] b");
}
