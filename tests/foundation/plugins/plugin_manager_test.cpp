/*
 * Tests of DefaultPluginManager against the test libraries zkp1.so to zkp6.so and against classes
 * registered by code. A manager starts with one library already entered, which enumLibraries names
 * SystemLib, so library counts below are one more than the libraries loaded. Libraries are loaded
 * one by one, by pattern or from a list of folders, their classes are looked up by id or name, and
 * instances are made, numbered, found and deleted. A library is unloaded only once no instance of
 * its classes lives. The last instance id given out can be saved to a stream and read back.
 */
#include "foundation/files/file_ops.h"
#include "foundation/streams/memory_stream.h"
#include "foundation/plugins/plugin_manager.h"
#include "foundation/threads/recording_progress.h"

#include "tests/foundation/failing_sweep.h"
#include "tests/foundation/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using ZkUtils::ProgressCallback;
using ZkUtils::RecordingProgress;

// ZK_TEST_PLUGIN_DIR is joined to the file name with nothing between, so it must end with a
// separator; kind 1 gives "<dir>zkp1.so".
std::string pluginPath(int kind) {
    return std::string(ZK_TEST_PLUGIN_DIR) + "zkp" + std::to_string(kind) + ".so";
}

// True when any text holds part anywhere in it, not only at its start; an empty list gives false.
bool contains(const std::vector<std::string>& texts, const std::string& part) {
    for (const std::string& t : texts) {
        if (t.find(part) != std::string::npos)
            return true;
    }
    return false;
}

// Collects the classes or libraries handed to it; stops after `limit`.
struct DescNames : EnumPluginDescCallback {
    // Returning zero stops the enumeration: once names holds limit entries, say 1, the second call
    // is never made. With the default of -1 the size never matches, so every class is taken.
    int accept(PluginDesc* desc) override {
        names.push_back(desc->getName());
        return static_cast<int>(names.size()) != limit;
    }
    std::vector<std::string> names;
    int limit = -1;
};

struct LibNames : EnumPluginLibCallback {
    // Always asks for the next library.
    int accept(PluginLibDesc* lib) override {
        names.push_back(lib->getName());
        return 1;
    }
    std::vector<std::string> names;
};

struct InstanceIds : EnumPluginCallback {
    // Always asks for the next instance.
    int accept(Plugin* p) override {
        ids.push_back(p->getPluginId());
        return 1;
    }
    std::vector<uint64_t> ids;
};

// A class registered by code.
class LocalDesc : public PluginDesc {
public:
    LocalDesc(PluginId id, const char* name) : id_(id), name_(name) {}
    PluginId getId() override { return id_; }
    // Setting fail makes creation give null, so the manager's own handling of a class that makes
    // nothing can be checked.
    Plugin* createPlugin(void*) override { return fail ? nullptr : new Instance(this); }
    // Counts each deletion the manager asks for, so a test can check that deleteAllPlugins reached
    // every instance.
    bool deletePlugin(Plugin* p) override {
        ++deleted;
        delete p;
        return true;
    }
    const char* getName() override { return name_; }
    // The counters let a test see how often the manager attaches and detaches a class, for example
    // after it is registered twice.
    void attach(void*) override { ++attached; }
    void detach(void*) override { ++detached; }

    int attached = 0, detached = 0, deleted = 0;
    bool fail = false;

private:
    class Instance : public Plugin {
    public:
        explicit Instance(PluginDesc* d) : d_(d) {}
        PluginDesc* getDesc() override { return d_; }

    private:
        PluginDesc* d_;
    };
    PluginId id_;
    const char* name_;
};

TEST(PluginManagerTest, LoadsEnumeratesInstantiatesAndUnloadsALibrary) {
    RecordingProgress progress;
    int attachedCount = 0;
    DefaultPluginManager manager;
    // The pointer is handed on to the attaching classes: it reads 2 after this load and 0 after
    // the unload below.
    PluginLibDesc* lib = manager.loadLibrary(pluginPath(1).c_str(), &attachedCount, &progress);
    ASSERT_NE(lib, nullptr) << (progress.messages.empty() ? "" : progress.messages.back().text);
    EXPECT_STREQ(lib->getName(), "LibAlpha");
    EXPECT_EQ(attachedCount, 2);
    EXPECT_EQ(manager.libraryCount(), 2);
    // The count matches one library loaded, though it holds two classes.
    EXPECT_TRUE(contains(progress.textsAt(ProgressCallback::LEVEL_INFO), "1 plugin(s) loaded successfully"));
    EXPECT_TRUE(contains(progress.textsAt(ProgressCallback::LEVEL_DEBUG), "Found plugin \"Beta\""));
    EXPECT_EQ(progress.doneCount, 1);

    DescNames all;
    EXPECT_EQ(manager.enumPluginDescs(&all), 2);
    EXPECT_EQ(all.names, (std::vector<std::string>{"Alpha", "Beta"}));
    // A null callback still counts every class.
    EXPECT_EQ(manager.enumPluginDescs(nullptr), 2);
    PluginDesc* alpha = manager.findPluginDescByName("Alpha");
    ASSERT_NE(alpha, nullptr);
    EXPECT_EQ(manager.findPluginDesc(101), manager.findPluginDescByName("Beta"));

    int made = 0;
    // The last argument 0 lets the manager pick the instance id; a nonzero one asks for that id.
    Plugin* a = manager.createPluginByName("Alpha", &made, 0);
    Plugin* b = manager.createPlugin(101, &made, 0);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(made, 2);
    EXPECT_EQ(a->getPluginId(), 1u);
    EXPECT_EQ(b->getPluginId(), 2u);
    EXPECT_EQ(a->getClassId(), 100u);
    // 2 is already b's id, so the creation is refused.
    EXPECT_EQ(manager.createPlugin(100, nullptr, 2), nullptr);  // id in use
    EXPECT_EQ(manager.createPlugin(999, nullptr, 0), nullptr);  // no such class
    EXPECT_EQ(manager.findPlugin(2), b);
    InstanceIds ids;
    EXPECT_EQ(manager.enumPlugins(&ids), 2);
    EXPECT_EQ(ids.ids, (std::vector<uint64_t>{1, 2}));

    char path[1024];
    ASSERT_TRUE(manager.getPluginFileName(a, path, sizeof path));
    EXPECT_EQ(std::string(path), pluginPath(1));
    char one[1] = {'x'};
    // A buffer of one byte has room only for the end mark: the call still succeeds and leaves an
    // empty name.
    EXPECT_TRUE(manager.getPluginFileName(a, one, 1));
    EXPECT_EQ(one[0], 0);

    typedef int (*ValueFn)();
    // The library is named by its file name alone, not by its full path.
    auto value = reinterpret_cast<ValueFn>(manager.getProcAddress("zkp1.so", "zkTestPluginValue"));
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value(), 4711);
    EXPECT_EQ(manager.getProcAddress("zkp1.so", "noSuchSymbol"), nullptr);
    EXPECT_EQ(manager.getProcAddress("", "zkTestPluginValue"), nullptr);  // the system library
    // zkp9.so was never loaded, so nothing is found in it.
    EXPECT_EQ(manager.getProcAddress("zkp9.so", "zkTestPluginValue"), nullptr);

    // Not unloaded while an instance of its classes lives.
    EXPECT_FALSE(manager.unloadLibrary(lib, &attachedCount));
    EXPECT_EQ(attachedCount, 2);
    EXPECT_TRUE(manager.deletePlugin(a));
    // b still lives, so not every library can go, and the call reports false.
    EXPECT_FALSE(manager.unloadAllLibraries(&attachedCount));
    EXPECT_EQ(manager.findPlugin(1), nullptr);
    EXPECT_TRUE(manager.deletePlugin(b));
    EXPECT_TRUE(manager.unloadLibrary(lib, &attachedCount));
    EXPECT_EQ(attachedCount, 0);
    EXPECT_EQ(manager.libraryCount(), 1);
    EXPECT_EQ(manager.findPluginDescByName("Alpha"), nullptr);
    EXPECT_EQ(manager.findPluginDesc(100), nullptr);
    // The creation with class 999 took id 3 before it failed.
    EXPECT_EQ(manager.getLastPluginId(), 3);  // the failed creation took id 3
}

TEST(PluginManagerTest, RepeatedClassIdsAreRefusedWithWarnings) {
    RecordingProgress progress;
    DefaultPluginManager manager;
    PluginLibDesc* alpha = manager.loadLibrary(pluginPath(1).c_str(), nullptr, &progress);
    PluginLibDesc* twins = manager.loadLibrary(pluginPath(3).c_str(), nullptr, &progress);
    PluginLibDesc* second = manager.loadLibrary(pluginPath(2).c_str(), nullptr, &progress);
    ASSERT_NE(alpha, nullptr);
    ASSERT_NE(twins, nullptr);
    ASSERT_NE(second, nullptr);
    const std::vector<std::string> warnings = progress.textsAt(ProgressCallback::LEVEL_WARNING);
    // The twin library yields two warnings, one for each order of the pair, before the copy of
    // Alpha in zkp2.so is refused.
    EXPECT_EQ(warnings, (std::vector<std::string>{"Duplicate plugin IDs: TwinB and TwinA",
                                                  "Duplicate plugin IDs: TwinA and TwinB",
                                                  "Duplicate plugin IDs: Alpha and AlphaCopy"}));
    EXPECT_EQ(manager.findPluginDescByName("TwinA"), nullptr);
    EXPECT_EQ(manager.findPluginDescByName("AlphaCopy"), nullptr);
    EXPECT_NE(manager.findPluginDescByName("Gamma"), nullptr);
    // The class loaded first keeps the id; the later one with the same id is refused.
    EXPECT_EQ(manager.findPluginDesc(100), manager.findPluginDescByName("Alpha"));

    // Unloading the second of three: the third moves into its place.
    ASSERT_TRUE(manager.unloadLibrary(twins, nullptr));
    LibNames libs;
    // Enumeration runs from the last library to the first, so the one loaded last is named first.
    EXPECT_EQ(manager.enumLibraries(&libs), 3);
    EXPECT_EQ(libs.names, (std::vector<std::string>{"LibSecond", "LibAlpha", "SystemLib"}));
    // Unloading the library whose class was refused leaves the accepted
    // class of the same id and its name alone.
    ASSERT_TRUE(manager.unloadLibrary(second, nullptr));
    EXPECT_NE(manager.findPluginDescByName("Alpha"), nullptr);
    // Gamma came only from the library just unloaded.
    EXPECT_EQ(manager.findPluginDescByName("Gamma"), nullptr);
    EXPECT_FALSE(manager.unloadLibrary(second, nullptr));  // gone already
}

TEST(PluginManagerTest, BrokenLibrariesAreReportedAndNotEntered) {
    RecordingProgress progress;
    DefaultPluginManager manager;
    EXPECT_EQ(manager.loadPluginLibrary(pluginPath(4).c_str(), nullptr, &progress), nullptr);
    EXPECT_EQ(manager.loadPluginLibrary(pluginPath(5).c_str(), nullptr, &progress), nullptr);
    EXPECT_EQ(manager.loadPluginLibrary(pluginPath(6).c_str(), nullptr, &progress), nullptr);
    EXPECT_EQ(manager.loadPluginLibrary((pluginPath(1) + ".missing").c_str(), nullptr, &progress), nullptr);
    // None of the broken libraries is entered, so only the manager's first library is left.
    EXPECT_EQ(manager.libraryCount(), 1);
    const std::vector<std::string> errors = progress.textsAt(ProgressCallback::LEVEL_ERROR);
    ASSERT_EQ(errors.size(), 4u);
    EXPECT_EQ(errors[0].rfind("Error getting library description \"" + pluginPath(4) + "\": ", 0), 0u)
        << errors[0];
    // For this library the text reported by the loader is passed on after the colon.
    EXPECT_NE(errors[0].find("getLibDesc"), std::string::npos) << errors[0];  // the loader's text
    EXPECT_EQ(errors[1], "Error loading plugin library \"" + pluginPath(5) + "\"");
    EXPECT_EQ(errors[2], "Error getting library description \"" + pluginPath(6) + "\": no description");
    EXPECT_EQ(errors[3].rfind("Error loading plugin library \"" + pluginPath(1) + ".missing\": LoadLibrary failed (", 0), 0u)
        << errors[3];

    // A pattern that matches nothing: only the debug line.
    RecordingProgress quiet;
    // A pattern that matches no file gives null and only one message, at debug level.
    EXPECT_EQ(manager.loadLibrary((std::string(ZK_TEST_PLUGIN_DIR) + "none*.so").c_str(), nullptr, &quiet),
              nullptr);
    ASSERT_EQ(quiet.messages.size(), 1u);
    EXPECT_EQ(quiet.messages[0].level, ProgressCallback::LEVEL_DEBUG);
    EXPECT_EQ(manager.loadLibrary(nullptr, nullptr, &quiet), nullptr);

    ErrorChain error;
    // The free function reports its failure through the chain, with itself named as the source.
    EXPECT_EQ(loadLib("zkp-no-such-library.so", error), nullptr);
    ASSERT_TRUE(error.isError());
    EXPECT_STREQ(error.newest()->source, "loadLib");
}

// A library whose description cannot be had (none to ask for, the entry
// throws, or it gives none) is unloaded again however its load ends, also
// when memory runs out while it is loaded.
TEST(PluginManagerTest, ALibraryWithoutADescriptionIsUnloadedAgain) {
    DefaultPluginManager manager;
    for (int kind : {4, 5, 6}) {
        SCOPED_TRACE(kind);
        const std::string path = pluginPath(kind);
        PluginLibDesc* loaded = nullptr;
        // sweep runs the load repeatedly, making allocations fail in turn, and calls the check
        // after each run with whether it threw.
        const long threw = failing_sweep::sweep(
            failing_sweep::kOperatorNew,
            [&] { loaded = manager.loadPluginLibrary(path.c_str(), nullptr, nullptr); },
            [&](bool thrown) {
                if (!thrown) {
                    EXPECT_EQ(loaded, nullptr);
                }
                // RTLD_NOLOAD gives a handle only if the library is still loaded, so null here
                // means the manager unloaded it.
                void* still = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
                EXPECT_EQ(still, nullptr);
                // A handle got by RTLD_NOLOAD still counts a reference, so it is closed again.
                if (still)
                    dlclose(still);
            });
        // At least one run must have hit a failed allocation, or the sweep proved nothing.
        EXPECT_GT(threw, 0);
        EXPECT_EQ(manager.libraryCount(), 1);
    }
}

class PluginFolderTest : public TempDirTest {};

TEST_F(PluginFolderTest, LoadsRegularFilesAndLinksToThemAndNamesWhatItSkips) {
    // copyFile gives 1 on success.
    ASSERT_EQ(copyFile(pluginPath(1).c_str(), path("real.so").c_str()), 1);
    put(path("bad.so"), "not a library");
    // The usual layout: a link to a versioned file the pattern does not match.
    ASSERT_EQ(copyFile(pluginPath(2).c_str(), path("gamma.so.1.2").c_str()), 1);
    ASSERT_EQ(symlink("gamma.so.1.2", path("link.so").c_str()), 0);
    ASSERT_EQ(mkdir(path("folder.so").c_str(), 0777), 0);
    // tofolder.so and dangling.so match the pattern but lead to no regular file, so both must be
    // skipped.
    ASSERT_EQ(symlink(path("folder.so").c_str(), path("tofolder.so").c_str()), 0);
    ASSERT_EQ(symlink(path("gone").c_str(), path("dangling.so").c_str()), 0);

    RecordingProgress progress;
    DefaultPluginManager manager;
    // Folder items end with a separator; runs of separators collapse.
    const std::string folders = "x;" + dir_ + "//;" + dir_ + "/missing/";
    // real.so and link.so are loaded; bad.so fails and gamma.so.1.2 matches neither pattern,
    // giving three libraries counting the first.
    EXPECT_TRUE(manager.loadPlugins(folders.c_str(), "*.so;*.none", nullptr, &progress));
    EXPECT_EQ(manager.libraryCount(), 3);
    Plugin* gamma = manager.createPluginByName("Gamma", nullptr, 0);  // behind the link
    ASSERT_NE(gamma, nullptr);
    char file[1024];
    ASSERT_TRUE(manager.getPluginFileName(gamma, file, sizeof file));
    EXPECT_EQ(std::string(file), path("link.so"));  // entered under the link's own name
    // A library loaded through a link is also found under the link's name.
    EXPECT_NE(manager.getProcAddress("link.so", "getLibDesc"), nullptr);
    EXPECT_TRUE(manager.deletePlugin(gamma));
    const std::vector<std::string> infos = progress.textsAt(ProgressCallback::LEVEL_INFO);
    EXPECT_TRUE(contains(infos, "Loading plugins from \"" + dir_ + "/*.so\""));
    EXPECT_TRUE(contains(infos, "2 plugin(s) loaded successfully"));
    EXPECT_EQ(infos.back(), "Finished loading plugins.");
    const std::vector<std::string> errors = progress.textsAt(ProgressCallback::LEVEL_ERROR);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("Error loading plugin library \"" + path("bad.so") + "\": LoadLibrary failed", 0), 0u);
    // Every entry passed over is named with its reason.
    std::vector<std::string> warnings;
    for (const std::string& w : progress.textsAt(ProgressCallback::LEVEL_WARNING)) {
        if (w.rfind("Skipping", 0) == 0)  // not the repeated class id of the two libraries
            warnings.push_back(w);
    }
    // The order of entries in a folder listing is not fixed, so the warnings are sorted before
    // they are compared.
    std::sort(warnings.begin(), warnings.end());
    EXPECT_EQ(warnings, (std::vector<std::string>{
                            "Skipping plugin entry \"" + path("dangling.so") + "\": a link to nothing",
                            "Skipping plugin entry \"" + path("folder.so") + "\": a folder",
                            "Skipping plugin entry \"" + path("tofolder.so") +
                                "\": a link to something other than a regular file"}));

    // A relative pattern is taken from the current folder.
    char* saved = getcwd(nullptr, 0);
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    DefaultPluginManager second;
    PluginLibDesc* lib = second.loadLibrary("real.so", nullptr, nullptr);
    // The folder is restored before the result is checked, so a failed load does not leave later
    // tests in dir_.
    ASSERT_EQ(chdir(saved), 0);
    std::free(saved);
    ASSERT_NE(lib, nullptr);
    Plugin* p = second.createPluginByName("Beta", nullptr, 0);
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(second.getPluginFileName(p, file, sizeof file));
    // The relative pattern is recorded as a full path built from the folder current at load time.
    EXPECT_EQ(std::string(file), dir_ + "/real.so");
    EXPECT_TRUE(second.deletePlugin(p));
}

TEST(PluginManagerTest, DestroyingTheManagerKeepsLibrariesWithLiveInstances) {
    DefaultPluginManager* manager = createPluginManager();
    ASSERT_NE(manager, nullptr);
    ASSERT_NE(manager->loadLibrary(pluginPath(2).c_str(), nullptr, nullptr), nullptr);
    Plugin* p = manager->createPluginByName("Gamma", nullptr, 0);
    ASSERT_NE(p, nullptr);
    // The instance is still alive, so its library must stay loaded past the manager's end.
    destroyPluginManager(manager);
    // The library's code is still there: the instance can be used and deleted.
    EXPECT_EQ(p->getClassId(), 200u);
    EXPECT_STREQ(p->getClassName(), "Gamma");
    p->deleteThis();
    // Destroying a null manager must do nothing.
    destroyPluginManager(nullptr);
}

TEST(PluginManagerTest, RegisteredClassesComeFirstAndAreDetachedOnce) {
    LocalDesc local(100, "LocalAlpha"), other(7, "Other");
    DefaultPluginManager manager;
    ASSERT_NE(manager.loadLibrary(pluginPath(1).c_str(), nullptr, nullptr), nullptr);
    EXPECT_TRUE(manager.registerPlugin(&local, nullptr));
    EXPECT_TRUE(manager.registerPlugin(&other, nullptr));
    // Registering a class that is already there detaches it and attaches it again, which gives the
    // counts checked next.
    EXPECT_TRUE(manager.registerPlugin(&local, nullptr));  // moved to the end, attached again
    EXPECT_EQ(local.attached, 2);
    EXPECT_EQ(local.detached, 1);
    // The registered class is found before Alpha of the loaded library, which holds the same id
    // 100.
    EXPECT_EQ(manager.findPluginDesc(100), &local);
    EXPECT_EQ(manager.findPluginDescByName("LocalAlpha"), &local);

    Plugin* p = manager.createPlugin(7, nullptr, 0);
    ASSERT_NE(p, nullptr);
    char file[16] = {'x'};
    ASSERT_TRUE(manager.getPluginFileName(p, file, sizeof file));
    // A class registered by code has no file, so its name is empty; the 'x' set beforehand shows
    // the buffer was written.
    EXPECT_STREQ(file, "");
    EXPECT_TRUE(manager.deletePlugin(p));
    EXPECT_EQ(other.deleted, 1);
    other.fail = true;
    EXPECT_EQ(manager.createPlugin(7, nullptr, 0), nullptr);

    DescNames first;
    first.limit = 1;  // stops after the first class of the last library
    // The count returned stops with the callback, at one.
    EXPECT_EQ(manager.enumPluginDescs(&first), 1);

    EXPECT_TRUE(manager.unregisterAllPlugins(nullptr));
    // Each registered class is detached once more: local's second detach follows the one from
    // registering it again.
    EXPECT_EQ(local.detached, 2);
    EXPECT_EQ(other.detached, 1);
    EXPECT_EQ(manager.findPluginDescByName("LocalAlpha"), nullptr);
    EXPECT_EQ(manager.findPluginDescByName("Other"), nullptr);
    EXPECT_NE(manager.findPluginDescByName("Alpha"), nullptr);
    EXPECT_TRUE(manager.unregisterPlugin(&local, nullptr));  // not there: still true
    EXPECT_EQ(local.detached, 2);
}

TEST(PluginManagerTest, InstanceIdsAreNeverGivenTwice) {
    LocalDesc desc(1, "One");
    DefaultPluginManager manager;
    manager.registerPlugin(&desc, nullptr);
    Plugin* a = manager.createPlugin(1, nullptr, 0);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->getPluginId(), 1u);
    // Asks for id 2 outright, so 2 is taken without the counter having moved past 1.
    Plugin* b = manager.createPlugin(1, nullptr, 2);
    ASSERT_NE(b, nullptr);
    manager.setLastPluginId(0);
    // With the counter set back to 0, creation passes over ids still held instead of giving one
    // twice.
    Plugin* c = manager.createPlugin(1, nullptr, 0);  // 1 and 2 are taken
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->getPluginId(), 3u);

    EXPECT_FALSE(manager.setPluginId(c, 1));  // held by a
    EXPECT_EQ(manager.findPlugin(1), a);
    EXPECT_TRUE(manager.setPluginId(c, 10));
    EXPECT_EQ(manager.findPlugin(10), c);
    EXPECT_EQ(manager.findPlugin(3), nullptr);
    EXPECT_EQ(c->getPluginId(), 10u);
    // Moving an instance to id 10 does not raise the last id given out.
    EXPECT_EQ(manager.getLastPluginId(), 3);

    manager.deleteAllPlugins();
    EXPECT_EQ(desc.deleted, 3);
    EXPECT_EQ(manager.enumPlugins(nullptr), 0);
    // With every instance gone, the counter starts again from 0.
    EXPECT_EQ(manager.getLastPluginId(), 0);
    // A null instance is refused.
    EXPECT_FALSE(manager.deletePlugin(nullptr));
}

TEST(PluginManagerTest, StateRecordRoundTripsAndRefusesBadRecords) {
    DefaultPluginManager manager;
    manager.setLastPluginId(0x0102030405060708LL);
    PMemStream stream(5);
    ASSERT_TRUE(manager.saveState(&stream));
    // The record is four bytes followed by the eight bytes of the id.
    ASSERT_EQ(stream.size(), 12);
    unsigned char bytes[12];
    int count = 0;
    ASSERT_EQ(stream.seek(0), 0);
    ASSERT_EQ(stream.read(bytes, 12, &count), 0);
    // After 0, 1, 0, 0 come the bytes of 0x0102030405060708 with the lowest first.
    const unsigned char expected[12] = {0, 1, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1};
    EXPECT_EQ(std::memcmp(bytes, expected, 12), 0);

    DefaultPluginManager restored;
    ASSERT_EQ(stream.seek(0), 0);
    ASSERT_TRUE(restored.loadState(&stream));
    EXPECT_EQ(restored.getLastPluginId(), 0x0102030405060708LL);

    // A wrong version, and a record cut short, change nothing.
    restored.setLastPluginId(5);
    // This differs from a good record in its first byte.
    unsigned char wrong[12] = {1, 1, 0, 0, 9, 9, 9, 9, 9, 9, 9, 9};
    PBufStream bad;
    bad.setBuffer(reinterpret_cast<char*>(wrong), 12);
    EXPECT_FALSE(restored.loadState(&bad));
    PBufStream cut;
    // Seven bytes hold the first part of the record but not all of the id.
    cut.setBuffer(reinterpret_cast<char*>(bytes), 7);
    EXPECT_FALSE(restored.loadState(&cut));
    EXPECT_EQ(restored.getLastPluginId(), 5);

    // A stream without room for the record reports the failed write.
    char small[6];
    PBufStream full;
    // Six bytes cannot hold the twelve-byte record.
    full.setBuffer(small, 6);
    EXPECT_FALSE(manager.saveState(&full));
}

}  // namespace
