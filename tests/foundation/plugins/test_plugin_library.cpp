// Plug-in libraries for the plug-in manager tests, one per ZK_TEST_PLUGIN_KIND:
//   1 "LibAlpha": classes "Alpha" (id 100) and "Beta" (id 101), and the
//     symbol zkTestPluginValue;
//   2 "LibSecond": "AlphaCopy" (id 100, a repeat of Alpha) and "Gamma" (200);
//   3 "LibTwins": "TwinA" and "TwinB", both id 300;
//   4 no getLibDesc;
//   5 getLibDesc throws;
//   6 getLibDesc returns null.
// Every class counts its attaches and detaches and its live instances.
#include "foundation/plugins/plugin.h"

#include <stdexcept>

namespace {

// Declared ahead so that TestInstance can hold a TestDesc pointer. getDesc is defined once
// TestDesc is complete, because only then does TestDesc* convert to PluginDesc*.
class TestDesc;

class TestInstance : public Plugin {
public:
    explicit TestInstance(TestDesc* desc) : desc_(desc) {}
    PluginDesc* getDesc() override;

private:
    TestDesc* desc_;
};

class TestDesc : public PluginDesc {
public:
    TestDesc(PluginId id, const char* name) : id_(id), name_(name) {}
    PluginId getId() override { return id_; }
    // A non-null param is treated as an int counter and goes up by one for each creation. live
    // counts the instances until deletePlugin takes them back.
    Plugin* createPlugin(void* param) override {
        if (param)
            *static_cast<int*>(param) += 1;
        ++live;
        return new TestInstance(this);
    }
    bool deletePlugin(Plugin* instance) override {
        --live;
        delete instance;
        return true;
    }
    const char* getName() override { return name_; }
    // attach raises a non-null int context by one and detach lowers it by one, so a balanced pair
    // leaves it where it was. attached and detached count the calls whether or not a context is
    // given.
    void attach(void* context) override {
        ++attached;
        if (context)
            *static_cast<int*>(context) += 1;
    }
    void detach(void* context) override {
        ++detached;
        if (context)
            *static_cast<int*>(context) -= 1;
    }

    int attached = 0;
    int detached = 0;
    int live = 0;

private:
    PluginId id_;
    const char* name_;
};

PluginDesc* TestInstance::getDesc() {
    return desc_;
}

class TestLib : public PluginLibDesc {
public:
    TestLib(const char* name, TestDesc* a, TestDesc* b) : name_(name), descs_{a, b} {}
    const char* getName() override { return name_; }
    const char* getDescription() override { return "test plug-in library"; }
    // Offers both descriptions in order and stops at the first one the callback refuses, returning
    // how many were accepted before it: refusing the second gives 1, accepting both gives 2. A
    // null callback also gives 2.
    int enumPluginDescs(EnumPluginDescCallback* callback) override {
        for (int i = 0; i < 2; ++i) {
            if (callback && !callback->accept(descs_[i]))
                return i;
        }
        return 2;
    }

private:
    const char* name_;
    TestDesc* descs_[2];
};

#if ZK_TEST_PLUGIN_KIND == 1
// Globals with internal linkage, one pair for each of kinds 1 to 3. Kinds 5 and 6 define none, and
// their getLibDesc never uses lib.
TestDesc first(100, "Alpha"), second(101, "Beta");
TestLib lib("LibAlpha", &first, &second);
#elif ZK_TEST_PLUGIN_KIND == 2
TestDesc first(100, "AlphaCopy"), second(200, "Gamma");
TestLib lib("LibSecond", &first, &second);
#elif ZK_TEST_PLUGIN_KIND == 3
TestDesc first(300, "TwinA"), second(300, "TwinB");
TestLib lib("LibTwins", &first, &second);
#endif

}  // namespace

#if ZK_TEST_PLUGIN_KIND == 1
extern "C" ZK_PLUGIN_EXPORT int zkTestPluginValue() {
    return 4711;
}
#endif

#if ZK_TEST_PLUGIN_KIND <= 3
// Returns the address of the static lib, which lives as long as the library stays loaded.
extern "C" ZK_PLUGIN_EXPORT PluginLibDesc* getLibDesc() {
    return &lib;
}
#elif ZK_TEST_PLUGIN_KIND == 5
extern "C" ZK_PLUGIN_EXPORT PluginLibDesc* getLibDesc() {
    throw std::runtime_error("cannot describe");
}
#elif ZK_TEST_PLUGIN_KIND == 6
extern "C" ZK_PLUGIN_EXPORT PluginLibDesc* getLibDesc() {
    return nullptr;
}
#else
// Kind 4, and any value not handled above, exports only this unrelated function, so a lookup of
// getLibDesc in this library finds nothing.
extern "C" ZK_PLUGIN_EXPORT int somethingElse() {
    return 1;
}
#endif
