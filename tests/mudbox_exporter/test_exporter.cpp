// The exporter class: registration, factory, mesh table and its errors,
// per-object file names, the level walk, and Export driven through its real
// dialogs (answered by setting their widgets, as a host's user would).
#include <QApplication>
#include <QTimer>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "mudbox_exporter/intefaceWidget.h"
#include "mudbox_exporter/mudbox2zkmesh.h"
#include "platform/mudbox/error.h"
#include "platform/mudbox/kernel.h"
#include "platform/mudbox/scene_builder.h"
#include "tests/foundation/temp_dir.h"

using mudbox::MeshData;

namespace {

// Answers every modal dialog that opens while it lives: `onOptions` sets the
// options dialog's widgets (OK is pressed afterwards unless it returns
// false, then Cancel), `overwriteOk` answers the overwrite question.
class DialogAnswerer {
public:
    // The default answer presses OK with the options dialog left exactly as it opened.
    std::function<bool(SimpleDialog*)> onOptions = [](SimpleDialog*) { return true; };
    // True presses OK on each overwrite question and false presses Cancel, which the tests expect
    // to leave the existing file untouched.
    bool overwriteOk = true;
    // This is counted before onOptions runs, so a dialog that is answered with Cancel still counts
    // once.
    int optionsSeen = 0;
    // Each overwrite question's label text is kept in the order asked; the tests compare it with
    // the full path of the existing file.
    std::vector<std::string> questions;

    // The timer's events are delivered by whatever event loop is running, including the modal loop
    // of a dialog that Export opens, so the answerer must exist before Export is called and must
    // outlive it.
    DialogAnswerer()
    {
        // A 1 ms interval answers a dialog almost as soon as it shows, which keeps each test
        // short.
        timer_.setInterval(1);
        QObject::connect(&timer_, &QTimer::timeout, [this] { answer(); });
        timer_.start();
    }

private:
    // When no modal widget is up, or it is of neither dialog type, nothing happens and the next
    // tick tries again.
    void answer()
    {
        QWidget* w = QApplication::activeModalWidget();
        // qobject_cast yields null for any other type, so each branch only fires for its own
        // dialog class.
        if (auto* d = qobject_cast<SimpleDialog*>(w)) {
            ++optionsSeen;
            (onOptions(d) ? d->okButton : d->cancelButton)->click();
        } else if (auto* q = qobject_cast<OverwriteQuestion*>(w)) {
            // The question's text is recorded before the click that ends the dialog.
            questions.push_back(q->textLabel->text().toStdString());
            (overwriteOk ? q->okButton : q->cancelButton)->click();
        }
    }
    // The timer is destroyed with the answerer, so dialogs opened after its scope ends go
    // unanswered.
    QTimer timer_;
};

// Each fixture gets its own folder, and TearDown removes it again.
std::string tempDir()
{
    return makeTestFolder("zkexporter_test");
}

// stat succeeds for any kind of entry, so this is also true for a pipe or a folder, not only for a
// regular file.
bool exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Creates or truncates the file to zero bytes, so a size above zero afterwards shows the exporter
// overwrote it; an open that fails is ignored.
void touch(const std::string& path)
{
    if (std::FILE* f = std::fopen(path.c_str(), "w")) std::fclose(f);
}

// A missing file gives -1, so EXPECT_GT(size, 0) fails for a missing file as well as for an empty
// one.
long fileSize(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? long(st.st_size) : -1;
}

// The kernel is a singleton, so its progress log and cancel request are shared by every test,
// which is why the fixture resets them.
mudbox::Interface* host() { return mudbox::Kernel::Instance()->Interface(); }

class ExportTest : public testing::Test {
protected:
    mudbox::Scene scene;
    ZKMESHExporter exporter;
    std::string dir = tempDir();

    void SetUp() override
    {
        // Clearing the log first means the log assertions see only this test's calls.
        host()->ClearProgressLog();
        // One test requests a cancel with 0; setting -1 before and after each test keeps that
        // request from carrying into another test.
        host()->RequestCancelFromPoll(-1);
    }
    void TearDown() override
    {
        host()->RequestCancelFromPoll(-1);
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of TearDown.
        std::filesystem::remove_all(dir, ec);
    }
    // Hands the exporter every highest-level mesh in scene order, as a host would before calling
    // Export.
    void handMeshes()
    {
        std::vector<mudbox::Mesh*> m = scene.HighestLevelMeshes();
        exporter.SetMeshCount(int(m.size()));
        for (size_t i = 0; i < m.size(); ++i) exporter.SetMesh(int(i), m[i]);
    }
    // Progress group calls: +1 for a group start, -1 for an end outside steps.
    int openGroups() const
    {
        // For example StartGroup, Start, End, Start, End, End gives groups 1, steps 1 then 0,
        // steps 1 then 0, and the last End takes groups back to 0.
        int groups = 0, steps = 0;
        for (const mudbox::ProgressCall& c : host()->ProgressLog()) {
            if (c.kind == mudbox::ProgressCall::StartGroup) ++groups;
            if (c.kind == mudbox::ProgressCall::Start) ++steps;
            if (c.kind == mudbox::ProgressCall::End) (steps > 0 ? steps : groups)--;
        }
        // Zero means every group that was started was also ended.
        return groups;
    }
};

}  // namespace

TEST(ExporterClass, RegisteredWithTheHost)
{
    // The lookup is by class name, so this fails if registration under that name never happened.
    const mudbox::ClassDesc* cls = mudbox::ClassDesc::Find("ZKMESHExporter");
    ASSERT_NE(cls, nullptr);
    EXPECT_EQ(cls, ZKMESHExporter::StaticClass());
    EXPECT_EQ(cls->DisplayName(), QStringLiteral("ZKMESH Exporter"));
    EXPECT_EQ(cls->Parent(), mudbox::Exporter::StaticClass());
    EXPECT_EQ(cls->Kind(), mudbox::Exporter::StaticClass());
    EXPECT_EQ(cls->ExtraA(), 0);
    EXPECT_EQ(cls->ExtraB(), 0);

    // CreateInstance returns an owned node; unique_ptr deletes it at the end of the test.
    std::unique_ptr<mudbox::Node> node(cls->CreateInstance());
    auto* e = dynamic_cast<ZKMESHExporter*>(node.get());
    ASSERT_NE(e, nullptr);
    // Making an instance through the descriptor runs initialisation exactly once.
    EXPECT_EQ(e->InitializeCount(), 1);
    EXPECT_EQ(e->ClassDescriptor(), cls);
    EXPECT_EQ(e->Extension(), QStringLiteral("zkmesh"));
    EXPECT_EQ(e->Description(), QStringLiteral("Zelk mesh"));
    const QVector<mudbox::FileExtension> ext = e->SupportedExtensions();
    ASSERT_EQ(ext.size(), 1);
    EXPECT_EQ(ext[0].Extension, QStringLiteral("zkmesh"));
    EXPECT_EQ(ext[0].Description, QStringLiteral("Zelk mesh"));
    EXPECT_EQ(int(ext[0].Format), 8);
    // The extension is matched with its leading dot.
    EXPECT_TRUE(e->IsSupported(".zkmesh"));
}

TEST(ExporterClass, FactoryMakesOneOrAnArrayEachInitialisedOnce)
{
    // Counts 0 and 1 both yield a single object, which is released with plain delete.
    for (unsigned count : {0u, 1u}) {
        std::unique_ptr<mudbox::Node> one(createZKMESHExporter(count));
        EXPECT_EQ(one->InitializeCount(), 1);
    }
    // A count of 3 yields an array that must be released with delete[]; the static_cast gives the
    // element type its real size for indexing.
    auto* array = static_cast<ZKMESHExporter*>(createZKMESHExporter(3));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(array[i].InitializeCount(), 1);
    delete[] array;
}

TEST(ExporterClass, MeshTableAndItsErrors)
{
    ZKMESHExporter e;
    mudbox::Scene scene;
    mudbox::Mesh* m = scene.AddGeometry("g", MeshData::Grid(1, 1), 1)->HighestLevel();
    // Shrinking from 5 to 2 keeps the capacity at 5 and lowers only the count.
    e.SetMeshCount(5);
    e.SetMeshCount(2);
    EXPECT_EQ(e.meshes.capacity, 5);
    EXPECT_EQ(e.meshes.count, 2);
    e.SetMesh(1, m);
    EXPECT_EQ(e.meshes[1], m);
    EXPECT_EQ(e.meshes[0], nullptr);  // never set: skipped by Export

    // Errors arrive as heap-allocated pointers, so they are caught by pointer and deleted here;
    // the line number is checked only for SetMesh.
    auto expectError = [](const std::function<void()>& call, const char* function) {
        try {
            call();
            ADD_FAILURE() << "no error from " << function;
        } catch (mudbox::Error* err) {
            EXPECT_EQ(err->Code(), 4);
            EXPECT_EQ(err->Function(), QString::fromLatin1(function));
            EXPECT_EQ(err->Message(), QStringLiteral("Internal error, index of mesh out of range for exporter"));
            EXPECT_EQ(err->File(), QStringLiteral("mudbox2zkmesh.cpp"));
            if (std::string(function) == "ZKMESHExporter::SetMesh") {
                EXPECT_EQ(err->Line(), 129);
            }
            delete err;
        }
    };
    // Index 2 is rejected even though the capacity is 5: the bound is the count, not the capacity.
    expectError([&] { e.SetMesh(2, m); }, "ZKMESHExporter::SetMesh");
    expectError([&] { e.SetMesh(-1, m); }, "ZKMESHExporter::SetMesh");
    expectError([&] { e.SetMeshCount(-1); }, "ZKMESHExporter::SetMeshCount");
    // The failed calls leave the count exactly as it was.
    EXPECT_EQ(e.meshes.count, 2);
}

TEST(ExporterClass, ObjectFileNames)
{
    struct Case {
        const char* chosen;
        const char* object;
        const char* expected;
    } cases[] = {
        {"D:/a/b/x.zkmesh", "p", "D:/a/b/p.zkmesh"},
        {"D:\\a/b\\x.zkmesh", "p", "D:\\a/b\\p.zkmesh"},
        {"x.zkmesh", "q", "q.zkmesh"},
        {"/out/ab", "p", "/out/pab"},
        {"/out/scene.zkmesh", "head", "/out/head.zkmesh"},
        {"/out/scene.zkmesh", "arm/left\\upper", "/out/arm_left_upper.zkmesh"},
        {"/out/scene.zkmesh", "tab\there\n", "/out/tab_here_.zkmesh"},
        {"/out/scene.zkmesh", "", "/out/object3.zkmesh"},
        {"/out/scene.zkmesh", ".", "/out/object3.zkmesh"},
        {"/out/scene.zkmesh", "..", "/out/object3.zkmesh"},
        {"/out/scene.zkmesh", "...", "/out/....zkmesh"},
        {"/out/scene.zkmesh", "t\xc3\xaate", "/out/t\xc3\xaate.zkmesh"},
    };
    // On a failure, the chosen and object names are streamed so that the failing case can be
    // identified.
    for (const Case& c : cases)
        EXPECT_EQ(objectFileName(c.chosen, c.object, 3), QByteArray(c.expected)) << c.chosen << " " << c.object;
    // A NUL inside the name is replaced too.
    EXPECT_EQ(objectFileName("/o/s.zkmesh", QByteArray("a\0b", 3), 1), QByteArray("/o/a_b.zkmesh"));
}

// The numbering of repeated names as it was first written: every object
// tries the numbers from 1 up until one is free. Kept here as the reference
// that objectFileNames must match name for name.
std::vector<QByteArray> numberedNamesByTrying(const QByteArray& chosen, const std::vector<QByteArray>& objectNames)
{
    // Object numbers are one-based, and copy 1 gives the plain name while copy n gives an "_n"
    // suffix, as the spelled-out expectations below show.
    std::vector<QByteArray> out;
    std::set<QByteArray> taken;
    for (size_t i = 0; i < objectNames.size(); ++i)
        for (int copy = 1;; ++copy) {
            const QByteArray name = objectFileName(chosen, objectNames[i], int(i) + 1, copy);
            // insert succeeds only when the name is new, so the first free copy number wins; a
            // name already held by an earlier object is skipped even when that object's own name
            // was spelled with the suffix.
            if (taken.insert(name).second) {
                out.push_back(name);
                break;
            }
        }
    return out;
}

TEST(ExporterClass, RepeatedObjectNamesAreNumberedAsByTrying)
{
    const QByteArray chosen = "/out/scene.zkmesh";
    // Names cut at the file-name limit: the cut, not the name, is what repeats.
    const QByteArray longA = QByteArray(300, 'a');
    // The cut keeps 248 bytes, so 248 a's followed by b's cuts to the same name as longA.
    const QByteArray longB = QByteArray(248, 'a') + QByteArray(60, 'b');
    // A two-byte character across the cut of the numbered names only.
    const QByteArray utf8Cut = QByteArray(246, 'x') + "\xc3\xaa" + QByteArray(20, 'y');
    // The last list holds twelve repeats of "same", so the copy numbers run past 10, a number that
    // the object named "same_10" already holds.
    const std::vector<std::vector<QByteArray>> lists = {
        {"a", "a", "a"},
        {"a", "a", "a_2", "a", "a_3", "a"},
        {"a_2", "a", "a", "a"},
        {"a/b", "a\\b", "a_b", "a\nb", QByteArray("a\0b", 3), "a_b_2", "a/b"},
        {"", ".", "..", "object2", "object1", "", "object2_2", "object2"},
        {longA, longA, longB, longB, longA + "z", longA},
        {utf8Cut, utf8Cut, utf8Cut + "z", utf8Cut, QByteArray(246, 'x') + "\xc3\xaa"},
        {"same", "same_1", "same_0", "same", "same_10", "same", "same", "same", "same", "same", "same", "same",
         "same", "same", "same"},
    };
    // A short chosen name leaves room for one byte more, which puts the cut
    // of the numbered names inside the two-byte character.
    for (const QByteArray& where : {chosen, QByteArray("/out/abcdef")})
        for (const std::vector<QByteArray>& names : lists)
            EXPECT_EQ(objectFileNames(where, names), numberedNamesByTrying(where, names))
                << where.data() << " " << names[0].left(40).data();
    // A few spelled out, so that the reference itself is pinned down.
    EXPECT_EQ(objectFileNames(chosen, {"a", "a_2", "a", "a"}),
              (std::vector<QByteArray>{"/out/a.zkmesh", "/out/a_2.zkmesh", "/out/a_3.zkmesh", "/out/a_4.zkmesh"}));
    // The plain name keeps 248 bytes, and the numbered one drops two more to leave room for "_2".
    const std::vector<QByteArray> cut = objectFileNames(chosen, {longA, longA});
    EXPECT_EQ(cut[0], "/out/" + QByteArray(248, 'a') + ".zkmesh");
    EXPECT_EQ(cut[1], "/out/" + QByteArray(246, 'a') + "_2.zkmesh");

    // Many objects, few names: repeats, numbered names and cuts mixed.
    std::mt19937 random(65);
    // The fixed seed makes the list the same on every run, and random() % 9 picks one of these
    // nine stems.
    const QByteArray stems[] = {"s", "s_2", "s_3", "s/t", "s_t", "", longA, longB, utf8Cut};
    std::vector<QByteArray> many;
    for (int i = 0; i < 3000; ++i) many.push_back(stems[random() % 9]);
    // With 3000 picks from nine stems, each stem repeats hundreds of times, pushing copy numbers
    // high and through the cuts.
    EXPECT_EQ(objectFileNames(chosen, many), numberedNamesByTrying(chosen, many));
}

TEST(ExporterClass, TopLevelsWalkFromTheStartLevel)
{
    mudbox::Scene scene;
    mudbox::Geometry* g = scene.AddGeometry("g", MeshData::Grid(1, 1), 4);
    // Active level 1 of four levels (0 to 3) is what is handed in, so the walk starts from a level
    // that is neither the bottom nor the top.
    g->SetActiveLevel(1);
    ZKMESHExporter e;
    e.SetMeshCount(1);
    e.SetMesh(0, g->Level(1));
    // Clearing the log leaves only the calls made by SelectTopLevels.
    g->ClearLevelSyncLog();
    e.SelectTopLevels();
    // The entry ends at level 3, the highest of the four.
    EXPECT_EQ(e.meshes[0], static_cast<mudbox::Mesh*>(g->Level(3)));
    // The log pins the walk's order: it starts at level 1, the level handed in, and the last entry
    // recorded is level 2.
    const std::vector<std::pair<unsigned, bool>> expected = {{1, true}, {1, false}, {2, false}};
    EXPECT_EQ(g->LevelSyncLog(), expected);
}

TEST_F(ExportTest, CancelInTheDialogDoesNothing)
{
    scene.AddGeometry("g", MeshData::Grid(2, 2), 2);
    handMeshes();
    DialogAnswerer answer;
    // Returning false presses Cancel, and Export then writes nothing and starts no progress.
    answer.onOptions = [](SimpleDialog*) { return false; };
    const std::string file = dir + "/cancel.zkmesh";
    exporter.Export(QString::fromStdString(file));
    EXPECT_EQ(answer.optionsSeen, 1);
    EXPECT_TRUE(host()->ProgressLog().empty());
    EXPECT_FALSE(exists(file));
}

TEST_F(ExportTest, DialogOptionsReachTheExporter)
{
    scene.AddGeometry("a", MeshData::Grid(2, 2), 2);
    scene.AddGeometry("b", MeshData::Grid(2, 2), 2);
    handMeshes();
    DialogAnswerer answer;
    answer.onOptions = [](SimpleDialog* d) {
        d->levelIndexSpin->setValue(2);
        d->colorSetsCheck->setChecked(true);
        d->lodSetCheck->setChecked(true);
        d->pointCloudsCheck->setChecked(true);
        d->pointSizeSpin->setValue(3.5);
        d->previewFacesSpin->setValue(77);
        return true;
    };
    const std::string file = dir + "/options.zkmesh";
    exporter.Export(QString::fromStdString(file));
    // The default preview type together with a level index switches on the lower-level preview.
    EXPECT_TRUE(exporter.useLowerLevelPreview);
    EXPECT_EQ(exporter.previewLevelIndex, 2);
    EXPECT_EQ(exporter.previewFaces, 77);
    EXPECT_TRUE(exporter.exportColorSets && exporter.exportLodSet && exporter.exportPointClouds);
    EXPECT_FLOAT_EQ(exporter.pointSize, 3.5f);
    // Separate files stay off by default, so a single file is written under the chosen name.
    EXPECT_FALSE(exporter.separateFiles);
    EXPECT_GT(fileSize(file), 0);
    ASSERT_FALSE(host()->ProgressLog().empty());
    EXPECT_EQ(host()->ProgressLog().front().kind, mudbox::ProgressCall::StartGroup);
    // The group's step count, given before the first step, is the count of
    // steps the export runs.
    int steps = 0;
    for (const mudbox::ProgressCall& c : host()->ProgressLog()) steps += c.kind == mudbox::ProgressCall::Start;
    // The group's number is given up front and must equal the number of Start calls that follow.
    EXPECT_FLOAT_EQ(host()->ProgressLog().front().number, float(steps));
    EXPECT_EQ(openGroups(), 0);

    // A second export with vertex clustering keeps the level index.
    answer.onOptions = [](SimpleDialog* d) {
        // Only the combo is changed in this answer, yet the level index is still expected to stay
        // at 2.
        d->previewTypeCombo->setCurrentIndex(1);
        return true;
    };
    exporter.Export(QString::fromStdString(file));
    EXPECT_FALSE(exporter.useLowerLevelPreview);
    EXPECT_EQ(exporter.previewType, 1);
    EXPECT_EQ(exporter.previewLevelIndex, 2);
}

TEST_F(ExportTest, OneFilePerObjectWithSafeUtf8NamesAndTheOverwriteQuestion)
{
    scene.AddGeometry("head", MeshData::Grid(1, 1), 1);
    scene.AddGeometry("arm/left", MeshData::Grid(1, 1), 1);
    scene.AddGeometry(QString::fromUtf8("t\xc3\xaate"), MeshData::Grid(1, 1), 1);
    handMeshes();
    // A zero-byte head.zkmesh is placed so that Export finds an existing file and asks about it.
    touch(dir + "/head.zkmesh");
    DialogAnswerer answer;
    answer.onOptions = [](SimpleDialog* d) {
        d->separateFilesRadio->setChecked(true);
        return true;
    };
    answer.overwriteOk = false;
    exporter.Export(QString::fromStdString(dir + "/scene.zkmesh"));
    ASSERT_EQ(answer.questions.size(), 1u);
    // The question names the object's file, not the chosen scene file.
    EXPECT_EQ(answer.questions[0], dir + "/head.zkmesh");
    EXPECT_EQ(fileSize(dir + "/head.zkmesh"), 0);  // kept: the user said Cancel
    // "arm/left" becomes arm_left, and the UTF-8 name is written byte for byte.
    EXPECT_GT(fileSize(dir + "/arm_left.zkmesh"), 0);
    EXPECT_GT(fileSize(dir + "/t\xc3\xaate.zkmesh"), 0);
    // In per-object mode, no file is written under the chosen name itself.
    EXPECT_FALSE(exists(dir + "/scene.zkmesh"));
    // allMeshes keeps all three handed objects, while meshes ends with a count of one.
    EXPECT_EQ(exporter.allMeshes.count, 3);
    EXPECT_EQ(exporter.meshes.count, 1);

    // OK overwrites; with the warning off nobody is asked.
    answer.overwriteOk = true;
    // Only the head mesh, the first added, is handed in for this export.
    exporter.SetMeshCount(1);
    exporter.SetMesh(0, scene.HighestLevelMeshes()[0]);
    exporter.Export(QString::fromStdString(dir + "/scene.zkmesh"));
    // The second question is answered with OK, and the file then grows past zero bytes.
    EXPECT_EQ(answer.questions.size(), 2u);
    EXPECT_GT(fileSize(dir + "/head.zkmesh"), 0);
    touch(dir + "/head.zkmesh");
    answer.onOptions = [](SimpleDialog* d) {
        d->separateFilesRadio->setChecked(true);
        // With the warning off, the existing file is overwritten without any question, so the
        // count stays at two.
        d->warnExistingCheck->setChecked(false);
        return true;
    };
    exporter.SetMeshCount(1);
    exporter.SetMesh(0, scene.HighestLevelMeshes()[0]);
    exporter.Export(QString::fromStdString(dir + "/scene.zkmesh"));
    EXPECT_EQ(answer.questions.size(), 2u);
    EXPECT_GT(fileSize(dir + "/head.zkmesh"), 0);
}

TEST_F(ExportTest, AFailedFileReachesTheHostAfterTheGroupEnds)
{
    scene.AddGeometry("g", MeshData::Grid(2, 2), 1);
    handMeshes();
    DialogAnswerer answer;
    try {
        // None of the folders exist, so the file cannot be created.
        exporter.Export(QString::fromStdString(dir + "/no/such/folder/x.zkmesh"));
        ADD_FAILURE() << "a file that cannot be made was reported as written";
    } catch (mudbox::Error* err) {
        EXPECT_EQ(err->Function(), QStringLiteral("ZKMESHExporter::Export"));
        EXPECT_FALSE(err->Message().isEmpty());
        // The group is already closed when the error reaches the caller.
        EXPECT_EQ(openGroups(), 0);
        delete err;
    }
}

// An object's file that is a pipe (as a host's user may choose in the
// dialog): the overwrite question finds it without opening it, and the
// writer refuses it before it opens it, so nothing is written into it.
// (This test holds both ends of the pipe, so that an open of it returns.)
TEST_F(ExportTest, AnObjectsFileThatIsAPipeIsRefusedUnopened)
{
    scene.AddGeometry("p", MeshData::Grid(2, 2), 1);
    handMeshes();
    const std::string pipe = dir + "/p.zkmesh";
    // mkfifo puts a named pipe where the object's file would go.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0666), 0);
    // On Linux, O_RDWR holds both ends of the pipe so that an open does not block, and O_NONBLOCK
    // makes a read from an empty pipe return -1 instead of waiting.
    const int ends = ::open(pipe.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(ends, 0);
    DialogAnswerer answer;
    answer.onOptions = [](SimpleDialog* d) {
        d->separateFilesRadio->setChecked(true);
        return true;
    };
    try {
        exporter.Export(QString::fromStdString(dir + "/scene.zkmesh"));
        ADD_FAILURE() << "a pipe was taken for a file";
    } catch (mudbox::Error* err) {
        EXPECT_TRUE(err->Message().contains(QStringLiteral("not a regular file"))) << err->Message().toStdString();
        delete err;
    }
    // The question is still asked, because the pipe exists under that name.
    EXPECT_EQ(answer.questions.size(), 1u);
    char byte;
    // Any byte written into the pipe would make this read return 1.
    EXPECT_EQ(::read(ends, &byte, 1), -1);  // nothing written into it
    ::close(ends);
}

TEST_F(ExportTest, CancelStopsAPerObjectExportBeforeTheNextObject)
{
    for (const char* name : {"one", "two", "three"}) scene.AddGeometry(name, MeshData::Grid(4, 4), 2);
    handMeshes();
    DialogAnswerer answer;
    answer.onOptions = [](SimpleDialog* d) {
        d->separateFilesRadio->setChecked(true);
        return true;
    };
    // With the request at 0, the expectations below show the first object's file finished and the
    // export stopping before the second.
    host()->RequestCancelFromPoll(0);
    exporter.Export(QString::fromStdString(dir + "/scene.zkmesh"));  // no error
    EXPECT_TRUE(exists(dir + "/one.zkmesh"));
    EXPECT_FALSE(exists(dir + "/two.zkmesh"));
    EXPECT_FALSE(exists(dir + "/three.zkmesh"));
    // Even a cancelled export ends every group it started.
    EXPECT_EQ(openGroups(), 0);
}

TEST_F(ExportTest, EntriesNeverSetAreSkipped)
{
    scene.AddGeometry("first", MeshData::Grid(2, 2), 1);
    scene.AddGeometry("second", MeshData::Grid(2, 2), 1);
    const std::vector<mudbox::Mesh*> m = scene.HighestLevelMeshes();
    // Entries 0 and 2 are never set, and Export is expected to skip them.
    exporter.SetMeshCount(4);
    exporter.SetMesh(1, m[0]);
    exporter.SetMesh(3, m[1]);
    DialogAnswerer answer;
    const std::string file = dir + "/gaps.zkmesh";
    exporter.Export(QString::fromStdString(file));
    EXPECT_GT(fileSize(file), 0);
    // After Export the count is 2, one for each entry that was set.
    EXPECT_EQ(exporter.meshes.count, 2);
    // Three steps for each of the two objects, one for the preview.
    EXPECT_FLOAT_EQ(host()->ProgressLog().front().number, 7.0f);
}
