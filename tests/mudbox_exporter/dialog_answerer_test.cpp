// The stand-in host's dialog answers: each question answered as it opens,
// with what was asked kept.
#include <QApplication>
#include <QEvent>

#include <gtest/gtest.h>

#include <string>

#include "mudbox_exporter/intefaceWidget.h"
#include "tools/export_host.h"

namespace {

// Counts the timer events the application delivers while it is installed.
class TimerEvents final : public QObject {
public:
    TimerEvents() { QCoreApplication::instance()->installEventFilter(this); }
    ~TimerEvents() override { QCoreApplication::instance()->removeEventFilter(this); }
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Timer) ++count;
        return false;
    }
    int count = 0;
};

// Many questions in a row (a re-export over many existing files), each
// answered in the first pass of its own event loop: no answer waits for a
// timer, so the time of an export does not grow by a tick per question.
TEST(DialogAnswerer, AnswersEachQuestionAsItOpensWithNoTimer)
{
    const int kQuestions = 40;
    for (const bool ok : {true, false}) {
        SCOPED_TRACE(ok ? "OK" : "Cancel");
        zkhost::DialogAnswerer answerer(zkhost::DialogOptions(), ok);
        TimerEvents timers;
        for (int i = 0; i < kQuestions; ++i) {
            const std::string name = "object" + std::to_string(i) + ".zkmesh";
            OverwriteQuestion question(name.c_str());
            EXPECT_EQ(question.exec(), ok ? 1 : 0);
        }
        EXPECT_EQ(timers.count, 0);
        ASSERT_EQ(answerer.questions().size(), size_t(kQuestions));
        for (int i = 0; i < kQuestions; ++i)
            EXPECT_EQ(answerer.questions()[size_t(i)], "object" + std::to_string(i) + ".zkmesh");
    }
}

}  // namespace
