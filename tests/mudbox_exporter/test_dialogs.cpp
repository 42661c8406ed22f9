// Export options dialog, overwrite question and the preview-type combo box.
#include <QApplication>
#include <QLayout>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>

#include "mudbox_exporter/intefaceWidget.h"

namespace {

// Looks up a child of the dialog by object name and type; a child that is missing or of another
// type records a failure naming it and yields null, so callers still assert before using the
// pointer.
template <class W>
W* find(QWidget& dialog, const char* name) {
    W* w = dialog.findChild<W*>(QLatin1String(name));
    EXPECT_NE(w, nullptr) << name;
    return w;
}

// Texts are compared exactly, so any change of wording in the dialog must be made in this table
// too.
TEST(SimpleDialog, TextsOfEveryWidget) {
    SimpleDialog d;
    EXPECT_EQ(d.windowTitle(), "Zelk mesh export");
    const struct {
        const char* name;
        const char* text;
    } texts[] = {
        {"separateFilesRadio", "Export each selected object in a seperate file"},
        {"singleFileRadio", "Export all selected objects in a single file"},
        {"pointCloudsCheck", "Export point clouds"},
        {"warnExistingCheck", "Warn for existing files"},
        {"oneVoxelPerMeshCheck", "One voxel per mesh"},
        {"colorSetsCheck", "Export color sets"},
        {"lodSetCheck", "Export LOD set"},
        {"okButton", "OK"},
        {"cancelButton", "Cancel"},
    };
    for (const auto& t : texts) {
        // QAbstractButton covers the radio buttons, check boxes and push buttons alike, so one
        // table serves all three kinds.
        auto* b = find<QAbstractButton>(d, t.name);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->text(), t.text) << t.name;
    }
    const struct {
        const char* name;
        const char* text;
    } labels[] = {
        {"pointSizeLabel", "Lowest level point size:"}, {"levelIndexLabel", "Preview level index:"},
        {"previewFacesLabel", "Faces in preview:"},     {"previewTypeLabel", "Preview type:"},
        {"voxelFacesLabel", "Faces in voxel:"},
    };
    for (const auto& t : labels) {
        auto* l = find<QLabel>(d, t.name);
        ASSERT_NE(l, nullptr);
        EXPECT_EQ(l->text(), t.text) << t.name;
    }
    auto* combo = find<MyComboBox>(d, "previewTypeCombo");
    ASSERT_NE(combo, nullptr);
    // Items in their order in the combo box; PreviewTypeShowsItsFields relies on index 0 being the
    // one that shows the level index.
    const char* items[] = {"Use Mesh Lower LOD", "Vertex Clustering(fast)", "Refined Clustering(quality)",
                           "Face Skipping(verry fast)"};
    ASSERT_EQ(combo->count(), 4);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(combo->itemText(i), items[i]);
        // Items are added as text only, with no icon and no user data, which these two checks hold
        // to.
        EXPECT_TRUE(combo->itemIcon(i).isNull());
        EXPECT_FALSE(combo->itemData(i).isValid());
    }
}

// The dialog is never shown here, so hidden fields are checked with isHidden; isVisible would be
// false for every widget of an unshown dialog.
TEST(SimpleDialog, InitialValuesRangesAndStates) {
    SimpleDialog d;
    EXPECT_FALSE(d.separateFilesRadio->isChecked());
    EXPECT_TRUE(d.singleFileRadio->isChecked());
    EXPECT_FALSE(d.pointCloudsCheck->isChecked());
    EXPECT_DOUBLE_EQ(d.pointSizeSpin->minimum(), 0.01);
    EXPECT_DOUBLE_EQ(d.pointSizeSpin->maximum(), 10000.0);
    EXPECT_DOUBLE_EQ(d.pointSizeSpin->value(), 2.0);
    // Disabled until point clouds are checked, as CheckBoxDependencies shows.
    EXPECT_FALSE(d.pointSizeSpin->isEnabled());

    // The limits are the spin boxes' own; the maximum of voxel faces is the largest 32-bit int.
    const struct {
        QSpinBox* spin;
        int min, max, value;
    } spins[] = {
        {d.levelIndexSpin, 0, 1000, 0},
        {d.previewFacesSpin, 0, 10000000, 10000},
        {d.voxelFacesSpin, 1, 2147483647, 20000},
    };
    for (const auto& s : spins) {
        EXPECT_EQ(s.spin->minimum(), s.min) << s.spin->objectName().toStdString();
        EXPECT_EQ(s.spin->maximum(), s.max) << s.spin->objectName().toStdString();
        EXPECT_EQ(s.spin->value(), s.value) << s.spin->objectName().toStdString();
    }
    EXPECT_TRUE(d.voxelFacesSpin->isEnabled());

    // At item 0 of the preview type the level index is shown and the preview face count hidden.
    EXPECT_FALSE(d.levelIndexLabel->isHidden());
    EXPECT_FALSE(d.levelIndexSpin->isHidden());
    EXPECT_TRUE(d.previewFacesLabel->isHidden());
    EXPECT_TRUE(d.previewFacesSpin->isHidden());
    EXPECT_TRUE(d.warnExistingCheck->isChecked());
    // Checked but disabled while a single file is chosen; only per-object files enable it.
    EXPECT_FALSE(d.warnExistingCheck->isEnabled());
    EXPECT_EQ(d.previewTypeCombo->currentIndex(), 0);
    EXPECT_FALSE(d.oneVoxelPerMeshCheck->isChecked());
    EXPECT_FALSE(d.colorSetsCheck->isChecked());
    EXPECT_FALSE(d.lodSetCheck->isChecked());
    EXPECT_EQ(d.layout()->sizeConstraint(), QLayout::SetFixedSize);

    // Every widget is a child of the dialog, never a window of its own.
    for (QWidget* w : d.findChildren<QWidget*>()) {
        EXPECT_FALSE(w->isWindow()) << w->objectName().toStdString();
        EXPECT_EQ(w->window(), &d) << w->objectName().toStdString();
    }
    // Radio buttons with one parent are auto-exclusive, which is what unchecks one when the other
    // is checked in CheckBoxDependencies.
    EXPECT_EQ(d.separateFilesRadio->parentWidget(), d.singleFileRadio->parentWidget());
}

TEST(SimpleDialog, PreviewTypeShowsItsFields) {
    SimpleDialog d;
    // Shown, so that isVisible below reports the state of each field.
    d.show();
    int emitted = 0;
    QObject::connect(d.previewTypeCombo, &MyComboBox::toggleDependancy, [&](bool) { ++emitted; });
    d.levelIndexSpin->setValue(3);
    d.previewFacesSpin->setValue(777);

    // Each change of the item, as the user makes it (currentIndexChanged), emits once.
    const struct {
        int item;
        bool levelShown;
    } steps[] = {{2, false}, {0, true}, {1, false}, {3, false}, {0, true}};
    int expected = 0;
    for (const auto& s : steps) {
        // The qualified call reaches QComboBox's own setter rather than MyComboBox's slot, so the
        // signal comes by way of currentIndexChanged as for a user's choice.
        d.previewTypeCombo->QComboBox::setCurrentIndex(s.item);
        EXPECT_EQ(emitted, ++expected) << "item " << s.item;
        EXPECT_EQ(d.previewTypeCombo->currentIndex(), s.item);
        EXPECT_EQ(d.levelIndexLabel->isVisible(), s.levelShown) << "item " << s.item;
        EXPECT_EQ(d.levelIndexSpin->isVisible(), s.levelShown) << "item " << s.item;
        EXPECT_EQ(d.previewFacesLabel->isVisible(), !s.levelShown) << "item " << s.item;
        EXPECT_EQ(d.previewFacesSpin->isVisible(), !s.levelShown) << "item " << s.item;
    }
    // Hidden fields keep their values.
    EXPECT_EQ(d.levelIndexSpin->value(), 3);
    EXPECT_EQ(d.previewFacesSpin->value(), 777);

    // Called directly, the combo's slot sets the item and emits for it.
    std::vector<bool> values;
    // The first connection stays, so the counter keeps counting; values collects only from here
    // on, and the combo is at item 0, so item 2 is a real change.
    QObject::connect(d.previewTypeCombo, &MyComboBox::toggleDependancy, [&](bool v) { values.push_back(v); });
    d.previewTypeCombo->setCurrentIndex(2);
    EXPECT_EQ(d.previewTypeCombo->currentIndex(), 2);
    ASSERT_FALSE(values.empty());
    // More than one emission may arrive, so each is checked instead of an exact count; for item 2
    // each carries false.
    for (bool v : values) EXPECT_FALSE(v);
    EXPECT_TRUE(d.previewFacesSpin->isVisible());
}

TEST(SimpleDialog, CheckBoxDependencies) {
    SimpleDialog d;
    // Per-object files enable the warning; back to one file disables it, still checked.
    d.separateFilesRadio->setChecked(true);
    EXPECT_FALSE(d.singleFileRadio->isChecked());
    EXPECT_TRUE(d.warnExistingCheck->isEnabled());
    // Unchecking and rechecking proves the warning can be changed while enabled; the switch back
    // to one file then disables it but leaves it checked.
    d.warnExistingCheck->setChecked(false);
    d.warnExistingCheck->setChecked(true);
    d.singleFileRadio->setChecked(true);
    EXPECT_FALSE(d.separateFilesRadio->isChecked());
    EXPECT_FALSE(d.warnExistingCheck->isEnabled());
    EXPECT_TRUE(d.warnExistingCheck->isChecked());

    // Point clouds make the point size editable.
    d.pointCloudsCheck->setChecked(true);
    EXPECT_TRUE(d.pointSizeSpin->isEnabled());
    d.pointCloudsCheck->setChecked(false);
    EXPECT_FALSE(d.pointSizeSpin->isEnabled());

    // One voxel per mesh disables the face limit and keeps its value.
    d.voxelFacesSpin->setValue(1234);
    // The value set before is kept while the spin box is disabled and after it is enabled again.
    d.oneVoxelPerMeshCheck->setChecked(true);
    EXPECT_FALSE(d.voxelFacesSpin->isEnabled());
    EXPECT_EQ(d.voxelFacesSpin->value(), 1234);
    d.oneVoxelPerMeshCheck->setChecked(false);
    EXPECT_TRUE(d.voxelFacesSpin->isEnabled());
}

// Runs `dialog` modally while `answer` is given from inside its event loop;
// also checks that the dialog is the only visible top-level window.
int runAnswered(QDialog& dialog, std::function<void()> answer) {
    bool answered = false;
    QTimer::singleShot(0, [&] {
        int visibleWindows = 0;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->isVisible()) {
                ++visibleWindows;
                // Any other visible top-level widget, such as one left over from an earlier case,
                // fails here.
                EXPECT_EQ(w, &dialog) << w->metaObject()->className();
            }
        EXPECT_EQ(visibleWindows, 1);
        answered = true;
        answer();
    });
    // Blocks until the answer accepts, rejects or closes the dialog.
    int result = dialog.exec();
    EXPECT_TRUE(answered);
    return result;
}

TEST(Dialogs, ModalRunsAnswered) {
    enum Answer { Ok, Cancel, Close };
    const struct {
        Answer answer;
        int result;
    } cases[] = {{Ok, 1}, {Cancel, 0}, {Close, 0}};
    for (const auto& c : cases) {
        // Fresh dialogs for each case, so no state carries over from an earlier answer.
        SimpleDialog options;
        OverwriteQuestion question("x.zkmesh");
        for (QDialog* d : {static_cast<QDialog*>(&options), static_cast<QDialog*>(&question)}) {
            auto* ok = d->findChild<QPushButton*>("okButton");
            auto* cancel = d->findChild<QPushButton*>("cancelButton");
            ASSERT_TRUE(ok && cancel);
            // The buttons were found by object name before the run, so the answer only clicks or
            // closes.
            int result = runAnswered(*d, [&] {
                if (c.answer == Ok) ok->click();
                if (c.answer == Cancel) cancel->click();
                if (c.answer == Close) d->close();
            });
            EXPECT_EQ(result, c.result) << d->objectName().toStdString() << " answer " << c.answer;
        }
    }
}

TEST(OverwriteQuestion, TextsAndLatin1FileName) {
    // The name is given as Latin-1 bytes; the label must show the same character, written below as
    // its UTF-8 bytes, so the constructor decodes Latin-1.
    OverwriteQuestion q("C:\\out\\t\xe9te.zkmesh");
    EXPECT_EQ(q.windowTitle(), "File exists!");
    EXPECT_EQ(q.textLabel->text(), QString::fromUtf8("C:\\out\\t\xc3\xa9te.zkmesh"));
    EXPECT_EQ(q.questionLabel->text(), "File exists. Overwrite?");
    EXPECT_EQ(q.okButton->text(), "OK");
    EXPECT_EQ(q.cancelButton->text(), "Cancel");
    for (const char* name : {"textLabel", "questionLabel", "okButton", "cancelButton"})
        EXPECT_NE(q.findChild<QWidget*>(QLatin1String(name)), nullptr) << name;
    // As in the options dialog, no child becomes a window of its own.
    for (QWidget* w : q.findChildren<QWidget*>()) EXPECT_FALSE(w->isWindow());
}

}  // namespace
