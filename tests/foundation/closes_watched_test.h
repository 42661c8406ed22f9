// A test in a fresh temporary folder that closes no descriptor twice and
// none the test holds (tests/watched_closes.h): checked as it ends.
#pragma once

#include "tests/foundation/temp_dir.h"
#include "tests/watched_closes.h"

class ClosesWatchedTest : public TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        watched_closes::reset();
    }
    void TearDown() override {
        EXPECT_EQ(watched_closes::wrong(), "");
        TempDirTest::TearDown();
    }
};
