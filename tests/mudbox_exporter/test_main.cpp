// Test entry: one QApplication on the offscreen platform for every test.
#include <QApplication>

#include <gtest/gtest.h>

#include <cstdlib>

// Qt's offscreen platform keeps its screen objects past the application's
// end; LeakSanitizer is told to ignore allocations made inside Qt itself
// (objects that the tests make and lose are still reported: their stacks
// start in test or project code).
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libqoffscreen.so\n"
           "leak:libQt5Core.so\n"
           "leak:libQt5Gui.so\n"
           "leak:libQt5Widgets.so\n";
}

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
