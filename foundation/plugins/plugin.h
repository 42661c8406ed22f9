// Plug-in objects: carriers of optional interfaces looked up by id, and the
// classes of the plug-in framework built on them.
//
// PluginBase keeps a list of PluginInterface objects, newest first, and
// answers getInterface(id) with the newest interface of that id. An entry
// added with the owned flag set is released (PluginInterface::release, which
// asks the interface's owner) when the base is destroyed, oldest first;
// removeInterface hands an interface back without releasing it.
//
// Plugin is one instance of a plug-in class, PluginDesc a plug-in class,
// PluginLibDesc the description of one plug-in library, which exports
//     extern "C" ZK_PLUGIN_EXPORT PluginLibDesc* getLibDesc();
// returning a description that stays valid while the library is loaded.
// Plug-in libraries are built against these classes: the order of their
// virtual operations is part of the library interface and must not change.
//
// Ids of interfaces and plug-in classes are 64-bit values compared for
// equality only. None of these objects takes a lock: one thread at a time.
#pragma once

#include <cstdint>

#define ZK_PLUGIN_EXPORT __attribute__((visibility("default")))

typedef uint64_t PluginId;

class PluginBase;
class PluginDesc;

class PluginInterface {
public:
    virtual ~PluginInterface() = default;
    virtual PluginId getId() = 0;
    // The object responsible for releasing this interface, or null.
    virtual PluginBase* getOwner() = 0;
    // The interface's name; null in the base.
    virtual const char* getName();
    // Asks the owner to release this interface (PluginBase::releaseInterface);
    // does nothing without an owner.
    virtual void release();

protected:
    PluginInterface() = default;
    PluginInterface(const PluginInterface&) = default;
    PluginInterface& operator=(const PluginInterface&) = default;
};

class PluginBase {
public:
    PluginBase() = default;
    // Releases the owned interfaces still held, oldest first, and frees the list.
    virtual ~PluginBase();
    PluginBase(const PluginBase&) = delete;
    PluginBase& operator=(const PluginBase&) = delete;

    // The newest non-null interface whose getId() is id, or null.
    virtual PluginInterface* getInterface(PluginId id);
    // Hook for owners of interfaces, called by PluginInterface::release; the
    // base does nothing.
    virtual void releaseInterface(PluginInterface* iface);
    // Adds an entry at the front; the same interface may be added several
    // times. owned != 0: release it when this base is destroyed. False only
    // when no memory can be had for the entry.
    virtual bool addInterface(PluginInterface* iface, int owned);
    // Removes the newest entry holding iface, without releasing iface; false
    // when there is none.
    virtual bool removeInterface(PluginInterface* iface);

protected:
    // Releases the owned interfaces, oldest first, and frees every entry.
    // The base destructor does this, but by then a derived class's
    // releaseInterface no longer runs; a class that owns the interfaces it
    // adds calls this from its own destructor.
    void releaseAllInterfaces();

private:
    struct InterfaceEntry {
        PluginInterface* iface;
        int owned;
        InterfaceEntry* next;  // the older entry
    };
    InterfaceEntry* interfaces_ = nullptr;  // the newest entry
};

// One instance of a plug-in class, made and destroyed by its description.
class Plugin : public PluginBase {
public:
    Plugin() = default;
    ~Plugin() override;

    // The description that made this instance; null in the base.
    virtual PluginDesc* getDesc();
    // Stores a copy of name (null: no name).
    virtual void setName(const char* name);

    const char* getName() const { return name_; }
    // The description's class id, or 0 without a description.
    PluginId getClassId();
    // The description's class name, or null.
    const char* getClassName();
    // Has the description destroy this instance; without a description
    // nothing happens. The instance must not be used afterwards.
    void deleteThis();

    // Instance id given by the plug-in manager; 0 until it is given.
    uint64_t getPluginId() const { return pluginId_; }
    void setPluginIdField(uint64_t id) { pluginId_ = id; }

private:
    uint64_t pluginId_ = 0;
    char* name_ = nullptr;
};

// A plug-in class, declared and implemented by plug-in libraries.
class PluginDesc : public PluginBase {
public:
    virtual PluginId getId() = 0;
    // A new instance (null on failure); param is the creator's, passed unchanged.
    virtual Plugin* createPlugin(void* param) = 0;
    // Destroys an instance made by this description.
    virtual bool deletePlugin(Plugin* instance) = 0;
    // Unused by the framework; kept so the operations after it keep their place.
    virtual void reserved();
    // The class name; it must stay valid while the description is known to a
    // plug-in manager (the manager's name index keeps the pointer).
    virtual const char* getName() = 0;
    // Called when a plug-in manager accepts this class, and when it lets it go.
    virtual void attach(void* context);
    virtual void detach(void* context);
};

// Receives descriptions one by one; accept returns non-zero to go on, 0 to stop.
class EnumPluginDescCallback {
public:
    virtual int accept(PluginDesc* desc) = 0;

protected:
    ~EnumPluginDescCallback() = default;
};

// The description of one plug-in library.
class PluginLibDesc : public PluginBase {
public:
    virtual const char* getName() = 0;
    virtual const char* getDescription() = 0;
    // Hands each of the library's descriptions to callback->accept in the
    // library's order, stopping at the first 0; returns the index of the
    // description that stopped it, else the number of descriptions (also for
    // a null callback).
    virtual int enumPluginDescs(EnumPluginDescCallback* callback) = 0;
};

// The entry point every plug-in library exports under this name.
typedef PluginLibDesc* (*GetLibDescFunction)();
constexpr const char* kGetLibDescSymbol = "getLibDesc";
extern "C" ZK_PLUGIN_EXPORT PluginLibDesc* getLibDesc();
