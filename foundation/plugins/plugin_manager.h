// The plug-in manager: loads plug-in libraries (dynamic libraries exporting
// getLibDesc, plugin.h) from folders and file patterns, keeps the table of
// loaded libraries with the built-in SystemLibDesc of registered classes at
// index 0, accepts each class of a library once its class id is unique,
// keeps a name index of the accepted classes, makes and deletes instances
// under 64-bit instance ids, saves and restores the last instance id, and
// resolves symbols of loaded libraries.
//
// Loading: regular files matching a pattern, and symbolic links to regular
// files (the pattern matched on the link's own name), are loaded, each by its
// absolute path in the folder; any other entry (a folder, a link to a folder
// or to nothing) is passed over with a warning naming it and the reason. A library that
// cannot be loaded, lacks getLibDesc or returns no description is closed
// again and reported with the loader's text. A library whose getLibDesc or
// class attach throws is reported and left loaded but not entered (its
// classes attached so far stay attached).
//
// Unloading: a library is detached and freed only while no instance made by
// one of its classes is alive; otherwise unloading it is refused (false).
// Unloading detaches and unnames only the classes that library had accepted;
// a name that another class holds stays. The destructor unloads what it may:
// a library with live instances stays loaded for the rest of the process.
//
// Instance ids are never given twice while an instance holds them.
//
// Messages go through the caller's ZkUtils::ProgressCallback (null: none).
// The manager takes no lock: one thread at a time, the same thread that runs
// the classes' attach and detach.
#pragma once

#include "foundation/plugins/dynamic_library.h"
#include "foundation/core/hashmap.h"
#include "foundation/plugins/plugin.h"
#include "foundation/threads/progress.h"
#include "foundation/streams/stream.h"
#include "foundation/core/table.h"

#include <cstdint>
#include <map>

// Receivers of libraries and instances; accept returns non-zero to go on.
class EnumPluginLibCallback {
public:
    virtual int accept(PluginLibDesc* lib) = 0;

protected:
    ~EnumPluginLibCallback() = default;
};

class EnumPluginCallback {
public:
    virtual int accept(Plugin* instance) = 0;

protected:
    ~EnumPluginCallback() = default;
};

class PluginManager : public PluginBase {
public:
    // Loads every library matching the pattern; the description of the last
    // one loaded, or null.
    virtual PluginLibDesc* loadLibrary(const char* pattern, void* context,
                                       ZkUtils::ProgressCallback* progress) = 0;
    virtual bool unloadLibrary(PluginLibDesc* lib, void* context) = 0;
    // True when every library was unloaded.
    virtual bool unloadAllLibraries(void* context) = 0;
    // Adds a class to the system library (moving it to the end when it is
    // there already), names it and attaches it. No class-id check.
    virtual bool registerPlugin(PluginDesc* desc, void* context) = 0;
    virtual bool unregisterPlugin(PluginDesc* desc, void* context) = 0;
    virtual bool unregisterAllPlugins(void* context) = 0;
    // Libraries from the last loaded down to the system library; returns
    // the number of libraries.
    virtual int enumLibraries(EnumPluginLibCallback* callback) = 0;
    // Every library's classes, libraries from the last down; returns the
    // number visited (all of them for a null callback).
    virtual int enumPluginDescs(EnumPluginDescCallback* callback) = 0;
    virtual PluginDesc* findPluginDescByName(const char* name) = 0;
    // The first class of the id, registered classes first, then libraries
    // in table order.
    virtual PluginDesc* findPluginDesc(PluginId classId) = 0;
    virtual Plugin* createPluginByName(const char* name, void* param, uint64_t instanceId);
    // A new instance of the class under instanceId (0: the next free id);
    // null when the id is in use, no class has the id or creation fails.
    virtual Plugin* createPlugin(PluginId classId, void* param, uint64_t instanceId) = 0;
    // Forgets the instance and has its description destroy it; the
    // description's result, false without one.
    virtual bool deletePlugin(Plugin* instance) = 0;
    // Deletes every instance in ascending id order; the last id becomes 0.
    virtual void deleteAllPlugins() = 0;
    // Instances in ascending id order; returns their number.
    virtual int enumPlugins(EnumPluginCallback* callback) = 0;
    virtual Plugin* findPlugin(uint64_t instanceId) = 0;
    // The state record: uint32 256, then the last instance id as 8 bytes,
    // little-endian. False when a write or read fails or comes short, or the
    // record's first value is not 256 (the last id is then unchanged).
    virtual bool saveState(PStream* stream) = 0;
    virtual bool loadState(PStream* stream) = 0;
    // Moves the instance to another id; false (nothing changed) when another
    // live instance holds that id or the instance is not known.
    virtual bool setPluginId(Plugin* instance, uint64_t id) = 0;
    // The path of the library whose classes include the instance's class id
    // (empty for a registered class), cut to size - 1 characters.
    virtual bool getPluginFileName(Plugin* instance, char* buffer, int size) = 0;
    virtual void setLastPluginId(int64_t id) = 0;
    // A symbol of the loaded library whose file name (the part after the
    // last separator) is libFileName; null when none.
    virtual void* getProcAddress(const char* libFileName, const char* symbol) = 0;
};

class DefaultPluginManager;

// The built-in library of classes registered by code.
class SystemLibDesc : public PluginLibDesc {
public:
    explicit SystemLibDesc(DefaultPluginManager* owner) : owner_(owner) {}

    const char* getName() override { return "SystemLib"; }
    const char* getDescription() override { return "System plugins"; }
    int enumPluginDescs(EnumPluginDescCallback* callback) override;

    // Appends, names and attaches one class.
    void addPlugin(PluginDesc* desc, void* context);
    // Unnames, removes and detaches the class when it is there.
    void removePlugin(PluginDesc* desc, void* context);
    // Unnames and detaches every class, the last first, and empties the table.
    void removeAllPlugins(void* context);
    int count() const { return descs_.count; }

private:
    Table<PluginDesc*> descs_{100};
    DefaultPluginManager* owner_;
};

// One loaded library: entry 0 is the system library (empty path, no module).
struct PluginLibEntry {
    static constexpr int kPathSize = 512;
    char path[kPathSize] = {};
    PluginLibDesc* desc = nullptr;
    LibHandle module = nullptr;
    Table<PluginDesc*> accepted{16};  // classes this library had accepted
};

class DefaultPluginManager : public PluginManager {
public:
    DefaultPluginManager();
    ~DefaultPluginManager() override;

    PluginLibDesc* loadLibrary(const char* pattern, void* context,
                               ZkUtils::ProgressCallback* progress) override;
    bool unloadLibrary(PluginLibDesc* lib, void* context) override;
    bool unloadAllLibraries(void* context) override;
    bool registerPlugin(PluginDesc* desc, void* context) override;
    bool unregisterPlugin(PluginDesc* desc, void* context) override;
    bool unregisterAllPlugins(void* context) override;
    int enumLibraries(EnumPluginLibCallback* callback) override;
    int enumPluginDescs(EnumPluginDescCallback* callback) override;
    PluginDesc* findPluginDescByName(const char* name) override;
    PluginDesc* findPluginDesc(PluginId classId) override;
    Plugin* createPlugin(PluginId classId, void* param, uint64_t instanceId) override;
    bool deletePlugin(Plugin* instance) override;
    void deleteAllPlugins() override;
    int enumPlugins(EnumPluginCallback* callback) override;
    Plugin* findPlugin(uint64_t instanceId) override;
    bool saveState(PStream* stream) override;
    bool loadState(PStream* stream) override;
    bool setPluginId(Plugin* instance, uint64_t id) override;
    bool getPluginFileName(Plugin* instance, char* buffer, int size) override;
    void setLastPluginId(int64_t id) override { lastPluginId_ = id; }
    void* getProcAddress(const char* libFileName, const char* symbol) override;
    // Deletes the manager.
    virtual void release();

    // Loads every library under every folder of a ';'-list with every
    // pattern of another (the folder text directly followed by the pattern:
    // folders end with a separator). True unless loading a pattern threw.
    bool loadPlugins(const char* folders, const char* patterns, void* context,
                     ZkUtils::ProgressCallback* progress);
    // Loads one library by path; its description, or null.
    PluginLibDesc* loadPluginLibrary(const char* path, void* context,
                                     ZkUtils::ProgressCallback* progress);
    // Unloads the library at an index of the table (1 and up).
    bool unloadLibraryAt(int index, void* context);
    // Removes the name's entry from the index when it is desc's.
    void removePluginName(const char* name, PluginDesc* desc);
    int64_t getLastPluginId() const { return lastPluginId_; }
    int libraryCount() const { return libs_.count; }

private:
    friend class SystemLibDesc;
    friend struct AttachDescCb;

    struct Instance {
        Plugin* plugin;
        PluginDesc* desc;  // the class that made it
    };
    uint64_t nextPluginId();
    bool hasLiveInstances(int libIndex);

    SystemLibDesc systemLib_;
    Table<PluginLibEntry> libs_{100};
    std::map<uint64_t, Instance> plugins_;
    int64_t lastPluginId_ = 0;
    HashMap<const char*, PluginDesc*, HashCStringRefTraits> pluginNames_;
};

// A new manager, or null when no memory can be had.
DefaultPluginManager* createPluginManager();
// Releases a non-null manager.
void destroyPluginManager(DefaultPluginManager* manager);
