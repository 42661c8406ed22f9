/*
 * Unit tests of the plug-in base types: how PluginBase keeps, finds, removes and releases
 * interfaces, what PluginInterface does by default, and how Plugin keeps its name and answers
 * class queries through its description. Small test classes play the interfaces, owners and
 * descriptions: RecordingOwner and SelfOwner watch releases, and CountingDesc counts deletions.
 * Most tests let a PluginBase go out of scope and then check what it released, so the order of
 * destruction is part of what they test.
 */
#include "foundation/plugins/plugin.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Records every release it is asked for, in order.
class RecordingOwner : public PluginBase {
public:
    // Only records the pointer and never deletes it, because the tests' interfaces live on the
    // stack.
    void releaseInterface(PluginInterface* iface) override { released.push_back(iface); }
    std::vector<PluginInterface*> released;
};

class TestInterface : public PluginInterface {
public:
    // The name is not overridden, so it comes from the base default, which a later test expects to
    // be null.
    TestInterface(PluginId id, PluginBase* owner) : id_(id), owner_(owner) {}
    PluginId getId() override { return id_; }
    PluginBase* getOwner() override { return owner_; }

private:
    PluginId id_;
    PluginBase* owner_;
};

// Entries go in as a(7), null, c(9), b(7). getInterface(7) gives b, the later of the two id-7
// entries. Once b is removed it falls back to a.
TEST(PluginBaseTest, LookupFindsNewestInterfaceOfId) {
    PluginBase base;
    EXPECT_EQ(base.getInterface(7), nullptr);
    TestInterface a(7, nullptr), b(7, nullptr), c(9, nullptr);
    ASSERT_TRUE(base.addInterface(&a, 0));
    ASSERT_TRUE(base.addInterface(nullptr, 0));  // null entries are skipped
    ASSERT_TRUE(base.addInterface(&c, 0));
    ASSERT_TRUE(base.addInterface(&b, 0));
    EXPECT_EQ(base.getInterface(7), &b);
    EXPECT_EQ(base.getInterface(9), &c);
    EXPECT_EQ(base.getInterface(8), nullptr);
    EXPECT_TRUE(base.removeInterface(&b));
    EXPECT_EQ(base.getInterface(7), &a);
}

// Both entries point at a. The first removal takes the flag-0 entry, which was added last, and the
// second takes the flag-1 entry. No removal calls releaseInterface, and the base is empty when it
// dies, so nothing is released.
TEST(PluginBaseTest, RemoveTakesNewestEntryAndReleasesNothing) {
    RecordingOwner owner;
    TestInterface a(1, &owner);
    {
        PluginBase base;
        ASSERT_TRUE(base.addInterface(&a, 1));
        ASSERT_TRUE(base.addInterface(&a, 0));
        EXPECT_TRUE(base.removeInterface(&a));  // the newer, unowned entry
        EXPECT_EQ(base.getInterface(1), &a);
        EXPECT_TRUE(base.removeInterface(&a));  // the owned entry, handed back
        EXPECT_FALSE(base.removeInterface(&a));
        EXPECT_EQ(base.getInterface(1), nullptr);
    }
    EXPECT_TRUE(owner.released.empty());
}

// Only entries added with flag 1 whose interface reports a non-null owner reach owner.released. Of
// a, orphan, null and b, in the order they were added, that leaves {a, b}.
TEST(PluginBaseTest, DestructionReleasesOwnedInterfacesOldestFirst) {
    RecordingOwner owner;
    TestInterface a(1, &owner), b(2, &owner), unowned(3, &owner), orphan(4, nullptr);
    {
        PluginBase base;
        base.addInterface(&a, 1);
        base.addInterface(&unowned, 0);
        base.addInterface(&orphan, 1);  // no owner: release does nothing
        base.addInterface(nullptr, 1);
        base.addInterface(&b, 1);
    }
    EXPECT_EQ(owner.released, (std::vector<PluginInterface*>{&a, &b}));
}

// An owner whose own interfaces are released through its override: the
// derived destructor releases them while the override still runs.
class SelfOwner : public PluginBase {
public:
    explicit SelfOwner(std::vector<std::string>* log) : log_(log) {}
    // Virtual calls made from ~PluginBase no longer reach SelfOwner::releaseInterface. Releasing
    // here is what gets the log entry and the delete for each owned interface.
    ~SelfOwner() override { releaseAllInterfaces(); }
    void releaseInterface(PluginInterface* iface) override {
        // Logs before the delete, because getName reads the interface and it is gone afterwards.
        log_->push_back(iface->getName());
        delete iface;
    }

private:
    std::vector<std::string>* log_;
};

class NamedInterface : public PluginInterface {
public:
    NamedInterface(const char* name, PluginBase* owner) : name_(name), owner_(owner) {}
    PluginId getId() override { return 5; }
    PluginBase* getOwner() override { return owner_; }
    const char* getName() override { return name_; }

private:
    const char* name_;
    PluginBase* owner_;
};

// getInterface(5) finds the newer "second", but release runs oldest first, so the log reads
// "first" then "second".
TEST(PluginBaseTest, DerivedOwnerReleasesItsInterfacesInItsDestructor) {
    std::vector<std::string> log;
    {
        SelfOwner owner(&log);
        owner.addInterface(new NamedInterface("first", &owner), 1);
        owner.addInterface(new NamedInterface("second", &owner), 1);
        EXPECT_STREQ(owner.getInterface(5)->getName(), "second");
    }
    EXPECT_EQ(log, (std::vector<std::string>{"first", "second"}));
}

TEST(PluginInterfaceTest, BaseNameIsNullAndReleaseWithoutOwnerDoesNothing) {
    TestInterface orphan(1, nullptr);
    EXPECT_EQ(orphan.getName(), nullptr);
    orphan.release();
}

// Its id 42 and name "Counting" are what Plugin's class queries must echo back. deleted counts the
// calls to deletePlugin.
class CountingDesc : public PluginDesc {
public:
    PluginId getId() override { return 42; }
    Plugin* createPlugin(void*) override;
    bool deletePlugin(Plugin* instance) override {
        ++deleted;
        delete instance;
        return true;
    }
    const char* getName() override { return "Counting"; }
    int deleted = 0;
};

class CountingPlugin : public Plugin {
public:
    explicit CountingPlugin(PluginDesc* desc) : desc_(desc) {}
    PluginDesc* getDesc() override { return desc_; }

private:
    PluginDesc* desc_;
};

// Defined out of line because it news a CountingPlugin, which must be a complete type by then.
Plugin* CountingDesc::createPlugin(void*) {
    return new CountingPlugin(this);
}

// setName keeps its own copy, so changing text afterwards leaves "first". Passing nullptr clears
// the name back to null.
TEST(PluginTest, NameIsACopyAndReplacedOnEachSet) {
    Plugin p;
    EXPECT_EQ(p.getName(), nullptr);
    std::string text = "first";
    p.setName(text.c_str());
    text[0] = 'X';
    EXPECT_STREQ(p.getName(), "first");
    p.setName("second");
    EXPECT_STREQ(p.getName(), "second");
    p.setName(nullptr);
    EXPECT_EQ(p.getName(), nullptr);
}

// A bare Plugin has no description, so it reports class id 0 and a null name, and deleteThis
// returns without touching the stack object. A created plugin sends these queries to CountingDesc,
// and deleteThis goes to its deletePlugin exactly once. getPluginId stays 0 apart from the class
// id.
TEST(PluginTest, ClassQueriesGoThroughTheDescription) {
    Plugin bare;
    EXPECT_EQ(bare.getClassId(), 0u);
    EXPECT_EQ(bare.getClassName(), nullptr);
    bare.deleteThis();  // no description: nothing happens

    CountingDesc desc;
    Plugin* p = desc.createPlugin(nullptr);
    EXPECT_EQ(p->getClassId(), 42u);
    EXPECT_STREQ(p->getClassName(), "Counting");
    EXPECT_EQ(p->getPluginId(), 0u);
    p->deleteThis();
    EXPECT_EQ(desc.deleted, 1);
}

}  // namespace
