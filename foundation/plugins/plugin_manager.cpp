// DefaultPluginManager: the library table, the class name index, the
// instance map and the loading of plug-in libraries from folders.
#include "foundation/plugins/plugin_manager.h"

#include "foundation/files/directory_list.h"
#include "foundation/os/system_handles.h"
#include "foundation/text/list_tokenizer.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// A folder item joined to a pattern item must be shorter than this; loadPlugins reports and skips
// longer pairs.
constexpr int kMaxSearchText = 1024;  // a folder item plus a pattern item stays below
// The longest path that fits in PluginLibEntry::path together with its terminating zero.
constexpr int kMaxPath = PluginLibEntry::kPathSize - 1;

// Finds the first description of a class id, passing over one description.
struct FindPluginDescCb : EnumPluginDescCallback {
    // skip lets the duplicate check look for another description with the same id while passing
    // over the one being checked.
    FindPluginDescCb(PluginDesc* skip, PluginId id) : skip(skip), id(id) {}
    int accept(PluginDesc* desc) override {
        // Returning 1 goes on past null, skipped and other-id descriptions; the first match stops
        // the library's enumeration with 0.
        if (!desc || desc == skip || desc->getId() != id)
            return 1;
        found = desc;
        return 0;
    }
    PluginDesc* found = nullptr;
    PluginDesc* skip;
    PluginId id;
};

// Counts descriptions for the caller's callback and notes where it stopped.
struct EnumDescs : EnumPluginDescCallback {
    explicit EnumDescs(EnumPluginDescCallback* inner) : inner(inner) {}
    int accept(PluginDesc* desc) override {
        // Every description handed over is counted, the one that stops the caller's callback
        // included; with a null inner callback all are counted.
        ++visited;
        if (inner && !inner->accept(desc)) {
            // Marks a stop by the caller, as opposed to the library simply running out, so the
            // manager also stops walking the remaining libraries.
            stopped = 1;
            return 0;
        }
        return 1;
    }
    int visited = 0;
    int stopped = 0;
    EnumPluginDescCallback* inner;
};

// Notes whether a library has a class of the id.
struct EnumThisLibraryPlugins : EnumPluginDescCallback {
    explicit EnumThisLibraryPlugins(PluginId id) : id(id) {}
    int accept(PluginDesc* desc) override {
        // Always returns 1, so the whole library is enumerated even after a match.
        if (desc && desc->getId() == id)
            found = true;
        return 1;
    }
    bool found = false;
    PluginId id;
};

// Collects a library's descriptions.
struct CollectDescs : EnumPluginDescCallback {
    int accept(PluginDesc* desc) override {
        if (desc)
            descs.push_back(desc);
        return 1;
    }
    std::vector<PluginDesc*> descs;
};

// The part of a path after its last '/' or backslash.
const char* fileNamePart(const char* path) {
    // Both separators count: "/a/b\\c.so" gives "c.so", and a path without either is returned
    // whole.
    const char* name = path;
    for (const char* p = path; *p; ++p) {
        if (*p == '/' || *p == '\\')
            name = p + 1;
    }
    return name;
}

void copyCut(char* buffer, int size, const char* text) {
    if (size <= 0)
        return;
    // At most size - 1 bytes are copied and the result is always terminated: size 4 with "plugin"
    // gives "plu". A size of 0 or less leaves the buffer untouched.
    const size_t n = strnlen(text, static_cast<size_t>(size - 1));
    std::memcpy(buffer, text, n);
    buffer[n] = 0;
}

bool writeFully(PStream* stream, const void* data, int size) {
    int written = 0;
    // A short write counts as failure even when the stream reports success; readFully below treats
    // a short read the same way.
    return stream->write(data, size, &written) == 0 && written == size;
}

bool readFully(PStream* stream, void* data, int size) {
    int got = 0;
    return stream->read(data, size, &got) == 0 && got == size;
}

// Why a listed entry is not loaded, or null when it is a regular file or a
// symbolic link to one (a link is loaded through its own path).
const char* notALibraryFile(const char* path) {
    struct stat st;
    // lstat examines the entry itself, so a symbolic link is told apart from its target before
    // stat follows it.
    if (lstat(path, &st) != 0)
        return std::strerror(errno);
    if (S_ISREG(st.st_mode))
        return nullptr;
    if (!S_ISLNK(st.st_mode))
        return S_ISDIR(st.st_mode) ? "a folder" : "not a regular file";
    if (stat(path, &st) != 0)
        return errno == ENOENT ? "a link to nothing" : std::strerror(errno);
    return S_ISREG(st.st_mode) ? nullptr : "a link to something other than a regular file";
}

}  // namespace

// Accepts the classes of a library being loaded: a class whose id another
// description has (in any library, accepted or not) is refused with a
// warning; the others are attached and named.
struct AttachDescCb : EnumPluginDescCallback {
    AttachDescCb(DefaultPluginManager* manager, int libIndex, ZkUtils::ProgressCallback* progress,
                 void* context)
        : manager(manager), libIndex(libIndex), progress(progress), context(context) {}
    int accept(PluginDesc* desc) override {
        if (!desc)
            return 1;
        // The search goes through every library in the table, including the one being loaded (its
        // description is set before this runs), and through refused descriptions too. So two
        // classes of one id in one library are both refused: each finds the other.
        FindPluginDescCb find(desc, desc->getId());
        manager->enumPluginDescs(&find);
        if (find.found) {
            ++duplicates;
            if (progress)
                progress->warning("Duplicate plugin IDs: %s and %s", find.found->getName(),
                                  desc->getName());
            return 1;
        }
        if (progress)
            progress->debug("Found plugin \"%s\"", desc->getName());
        // Attached, then listed as accepted and named. The accepted list is what unloadLibraryAt
        // detaches and removes from the name index, so refused classes are never detached.
        desc->attach(context);
        manager->libs_[libIndex].accepted.append(desc);
        manager->pluginNames_.insert(desc->getName(), desc);
        return 1;
    }
    DefaultPluginManager* manager;
    int libIndex;
    int duplicates = 0;
    ZkUtils::ProgressCallback* progress;
    void* context;
};

// ---------------------------------------------------------------------------
// PluginManager

Plugin* PluginManager::createPluginByName(const char* name, void* param, uint64_t instanceId) {
    // The name only supplies a class id; the instance is made by whichever description
    // findPluginDesc finds first for that id, searching from the first table entry.
    PluginDesc* desc = findPluginDescByName(name);
    return desc ? createPlugin(desc->getId(), param, instanceId) : nullptr;
}

// ---------------------------------------------------------------------------
// SystemLibDesc

int SystemLibDesc::enumPluginDescs(EnumPluginDescCallback* callback) {
    // A null callback just reports the number of descriptions.
    if (!callback)
        return descs_.count;
    for (int i = 0; i < descs_.count; ++i) {
        if (!callback->accept(descs_[i]))
            return i;
    }
    return descs_.count;
}

void SystemLibDesc::addPlugin(PluginDesc* desc, void* context) {
    descs_.append(desc);
    // No duplicate-id check is made here, unlike for library classes.
    owner_->pluginNames_.insert(desc->getName(), desc);
    desc->attach(context);
}

void SystemLibDesc::removePlugin(PluginDesc* desc, void* context) {
    // Searches from the end and removes only one occurrence, filling the gap with the last entry,
    // so the order of the rest is not kept.
    for (int i = descs_.count - 1; i >= 0; --i) {
        if (descs_[i] != desc)
            continue;
        // The name is dropped only if the index still maps it to this description.
        owner_->removePluginName(desc->getName(), desc);
        descs_[i] = descs_[descs_.count - 1];
        descs_.setCount(descs_.count - 1);
        desc->detach(context);
        return;
    }
}

void SystemLibDesc::removeAllPlugins(void* context) {
    for (int i = descs_.count - 1; i >= 0; --i) {
        // Each is removed from the name index and detached, newest first, before the array itself
        // is freed.
        PluginDesc* desc = descs_[i];
        owner_->removePluginName(desc->getName(), desc);
        desc->detach(context);
    }
    descs_.freeMem();
}

// ---------------------------------------------------------------------------
// DefaultPluginManager: construction and the name index

DefaultPluginManager::DefaultPluginManager() : systemLib_(this) {
    // Slot 0 is always the system library; unloading starts at index 1, so it is never freed or
    // moved.
    libs_.setCount(1);
    libs_[0].desc = &systemLib_;
}

DefaultPluginManager::~DefaultPluginManager() {
    // Libraries that still have live instances stay in the table. releaseAllInterfaces runs here
    // and not only in the base destructor, where the manager's own releaseInterface would no
    // longer be called.
    unloadAllLibraries(nullptr);
    systemLib_.removeAllPlugins(nullptr);
    // Libraries refused above keep their module loaded: instances of their
    // classes are still alive.
    releaseAllInterfaces();
}

void DefaultPluginManager::release() {
    // The manager must come from new, as createPluginManager makes it.
    delete this;
}

DefaultPluginManager* createPluginManager() {
    // Null when no memory can be had.
    return new (std::nothrow) DefaultPluginManager();
}

void destroyPluginManager(DefaultPluginManager* manager) {
    if (manager)
        manager->release();
}

void DefaultPluginManager::removePluginName(const char* name, PluginDesc* desc) {
    // Erases only when the name still points to this description, so taking out one class does not
    // drop a different class that holds the name.
    auto it = pluginNames_.find(name);
    if (!it.isEnd() && it->value == desc)
        pluginNames_.erase(it);
}

PluginDesc* DefaultPluginManager::findPluginDescByName(const char* name) {
    auto it = pluginNames_.find(name);
    return it.isEnd() ? nullptr : it->value;
}

// ---------------------------------------------------------------------------
// Registered classes

bool DefaultPluginManager::registerPlugin(PluginDesc* desc, void* context) {
    if (!desc)
        return false;
    // Removed first, so registering the same description twice leaves one entry; it is detached
    // and attached again with the new context.
    systemLib_.removePlugin(desc, context);
    systemLib_.addPlugin(desc, context);
    return true;
}

bool DefaultPluginManager::unregisterPlugin(PluginDesc* desc, void* context) {
    // True whether or not the description was registered.
    if (desc)
        systemLib_.removePlugin(desc, context);
    return true;
}

bool DefaultPluginManager::unregisterAllPlugins(void* context) {
    systemLib_.removeAllPlugins(context);
    return true;
}

// ---------------------------------------------------------------------------
// Enumeration and lookup

int DefaultPluginManager::enumLibraries(EnumPluginLibCallback* callback) {
    if (callback) {
        // Newest library first, the system library last; the full count is returned even when the
        // callback stops early.
        for (int i = libs_.count - 1; i >= 0; --i) {
            if (!callback->accept(libs_[i].desc))
                break;
        }
    }
    return libs_.count;
}

int DefaultPluginManager::enumPluginDescs(EnumPluginDescCallback* callback) {
    int total = 0;
    // Libraries are walked newest first; a slot with a null description is skipped. total counts
    // every description handed over, up to and including the one at which the callback stopped.
    for (int i = libs_.count - 1; i >= 0; --i) {
        if (!libs_[i].desc)
            continue;
        EnumDescs each(callback);
        libs_[i].desc->enumPluginDescs(&each);
        total += each.visited;
        if (each.stopped)
            break;
    }
    return total;
}

PluginDesc* DefaultPluginManager::findPluginDesc(PluginId classId) {
    // Unlike enumeration, this searches oldest first, starting with the system library, and
    // returns the first match.
    for (int i = 0; i < libs_.count; ++i) {
        if (!libs_[i].desc)
            continue;
        FindPluginDescCb find(nullptr, classId);
        libs_[i].desc->enumPluginDescs(&find);
        if (find.found)
            return find.found;
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// Instances

uint64_t DefaultPluginManager::nextPluginId() {
    // Skips 0 and ids already in use: with the counter at 4 and id 5 taken, the result is 6.
    do {
        ++lastPluginId_;
    } while (lastPluginId_ == 0 || plugins_.count(static_cast<uint64_t>(lastPluginId_)));
    return static_cast<uint64_t>(lastPluginId_);
}

Plugin* DefaultPluginManager::createPlugin(PluginId classId, void* param, uint64_t instanceId) {
    if (instanceId == 0) {
        instanceId = nextPluginId();
    } else {
        // A given id must be free. When it is above the counter, the counter moves up to it, so an
        // instance made with 100 while the counter is at 3 makes the next generated id 101.
        if (plugins_.count(instanceId))
            return nullptr;
        // The comparison is signed: an id with its top bit set is negative here and leaves the
        // counter unchanged.
        if (static_cast<int64_t>(instanceId) > lastPluginId_)
            lastPluginId_ = static_cast<int64_t>(instanceId);
    }
    // The id has already been taken, so a class that cannot be found or fails to create still
    // advances the counter.
    PluginDesc* desc = findPluginDesc(classId);
    if (!desc)
        return nullptr;
    Plugin* instance = desc->createPlugin(param);
    if (!instance)
        return nullptr;
    instance->setPluginIdField(instanceId);
    // The description is kept with the instance so hasLiveInstances can tie instances to their
    // library.
    plugins_[instanceId] = Instance{instance, desc};
    return instance;
}

bool DefaultPluginManager::deletePlugin(Plugin* instance) {
    if (!instance)
        return false;
    auto it = plugins_.find(instance->getPluginId());
    // The map entry is erased only when it holds this very instance; either way the instance is
    // destroyed by its own description, and the result is false without one.
    if (it != plugins_.end() && it->second.plugin == instance)
        plugins_.erase(it);
    PluginDesc* desc = instance->getDesc();
    return desc ? desc->deletePlugin(instance) : false;
}

void DefaultPluginManager::deleteAllPlugins() {
    // Taken out first: a description's delete may reach back into the manager.
    std::map<uint64_t, Instance> all;
    // Once the map is emptied, numbering starts again at 1.
    all.swap(plugins_);
    for (auto& entry : all) {
        if (PluginDesc* desc = entry.second.plugin->getDesc())
            desc->deletePlugin(entry.second.plugin);
    }
    lastPluginId_ = 0;
}

int DefaultPluginManager::enumPlugins(EnumPluginCallback* callback) {
    // The count is taken before any callback runs and is returned whether or not the callback
    // stopped early.
    const int count = static_cast<int>(plugins_.size());
    if (callback) {
        for (auto& entry : plugins_) {
            if (!callback->accept(entry.second.plugin))
                break;
        }
    }
    return count;
}

Plugin* DefaultPluginManager::findPlugin(uint64_t instanceId) {
    auto it = plugins_.find(instanceId);
    return it == plugins_.end() ? nullptr : it->second.plugin;
}

bool DefaultPluginManager::setPluginId(Plugin* instance, uint64_t id) {
    if (!instance)
        return false;
    auto self = plugins_.find(instance->getPluginId());
    // Only an instance recorded under its current id can be renumbered; asking for its current id
    // succeeds without change, while 0 or an id in use fails.
    if (self == plugins_.end() || self->second.plugin != instance)
        return false;
    if (id == instance->getPluginId())
        return true;
    if (id == 0 || plugins_.count(id))
        return false;
    // Copied before the erase, which invalidates self.
    const Instance entry = self->second;
    plugins_.erase(self);
    instance->setPluginIdField(id);
    plugins_[id] = entry;
    return true;
}

bool DefaultPluginManager::saveState(PStream* stream) {
    if (!stream)
        return false;
    // Twelve bytes, little-endian: the format version 256 (bytes 00 01 00 00), then the 8-byte id
    // counter. They are written as two parts and both must go through whole.
    unsigned char record[12];
    const uint32_t version = 256;
    const uint64_t last = static_cast<uint64_t>(lastPluginId_);
    for (int i = 0; i < 4; ++i)
        record[i] = static_cast<unsigned char>(version >> (8 * i));
    for (int i = 0; i < 8; ++i)
        record[4 + i] = static_cast<unsigned char>(last >> (8 * i));
    return writeFully(stream, record, 4) && writeFully(stream, record + 4, 8);
}

bool DefaultPluginManager::loadState(PStream* stream) {
    if (!stream)
        return false;
    unsigned char record[12];
    if (!readFully(stream, record, 4))
        return false;
    // Byte 3 is widened before the 24-bit shift so the shift does not run into the sign of an int;
    // the lower bytes fit as they are.
    const uint32_t version = record[0] | record[1] << 8 | record[2] << 16 |
                             static_cast<uint32_t>(record[3]) << 24;
    // Any other version is refused before the counter is read; the counter changes only when all
    // 12 bytes were read.
    if (version != 256 || !readFully(stream, record + 4, 8))
        return false;
    uint64_t last = 0;
    for (int i = 0; i < 8; ++i)
        last |= static_cast<uint64_t>(record[4 + i]) << (8 * i);
    lastPluginId_ = static_cast<int64_t>(last);
    return true;
}

bool DefaultPluginManager::getPluginFileName(Plugin* instance, char* buffer, int size) {
    if (!instance)
        return false;
    PluginDesc* desc = instance->getDesc();
    // The library is found by class id, not by the description itself: the first library in table
    // order with a class of that id wins. An instance without a description searches for id 0.
    const PluginId classId = desc ? desc->getId() : 0;
    for (int i = 0; i < libs_.count; ++i) {
        if (!libs_[i].desc)
            continue;
        EnumThisLibraryPlugins has(classId);
        libs_[i].desc->enumPluginDescs(&has);
        if (has.found) {
            // A null buffer only asks whether a library was found.
            if (buffer)
                copyCut(buffer, size, libs_[i].path);
            return true;
        }
    }
    return false;
}

void* DefaultPluginManager::getProcAddress(const char* libFileName, const char* symbol) {
    if (!libFileName || !symbol)
        return nullptr;
    for (int i = 0; i < libs_.count; ++i) {
        // Matches only the file-name part of each stored path, in table order; the first match
        // ends the search, and a slot without a module gives null.
        if (std::strncmp(fileNamePart(libs_[i].path), libFileName, PluginLibEntry::kPathSize) != 0)
            continue;
        return libs_[i].module ? getLibProcAddress(libs_[i].module, symbol) : nullptr;
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// Unloading

bool DefaultPluginManager::hasLiveInstances(int libIndex) {
    CollectDescs all;
    // All the library's descriptions are collected, refused ones included, and compared with the
    // description recorded for each live instance.
    libs_[libIndex].desc->enumPluginDescs(&all);
    for (auto& entry : plugins_) {
        for (PluginDesc* desc : all.descs) {
            if (entry.second.desc == desc)
                return true;
        }
    }
    return false;
}

bool DefaultPluginManager::unloadLibraryAt(int index, void* context) {
    // The system library in slot 0 is never unloaded, and neither is a library with a live
    // instance; both give false.
    if (index < 1 || index >= libs_.count || !libs_[index].desc)
        return false;
    if (hasLiveInstances(index))
        return false;
    PluginLibEntry& entry = libs_[index];
    // Only accepted classes were attached and named, so only they are detached and removed from
    // the name index.
    for (int i = 0; i < entry.accepted.count; ++i) {
        PluginDesc* desc = entry.accepted[i];
        removePluginName(desc->getName(), desc);
        desc->detach(context);
    }
    entry.accepted.setCount(0);
    // The freed slot is filled by the last entry, so [system, A, B, C] becomes [system, C, B]
    // after A is unloaded, changing the search order of findPluginDesc.
    const bool freed = freeLib(entry.module);
    const int last = libs_.count - 1;
    if (index != last)
        libs_[index] = std::move(libs_[last]);
    libs_.setCount(last);
    return freed;
}

bool DefaultPluginManager::unloadLibrary(PluginLibDesc* lib, void* context) {
    for (int i = libs_.count - 1; i >= 1; --i) {
        if (libs_[i].desc == lib)
            return unloadLibraryAt(i, context);
    }
    return false;
}

bool DefaultPluginManager::unloadAllLibraries(void* context) {
    bool all = true;
    // Going from the end means the entry moved into a freed slot has already been tried, so each
    // library is tried exactly once. The result is false if any stays loaded or the loader refuses
    // to free it.
    for (int i = libs_.count - 1; i >= 1; --i) {
        if (!unloadLibraryAt(i, context))
            all = false;
    }
    return all;
}

// ---------------------------------------------------------------------------
// Loading

PluginLibDesc* DefaultPluginManager::loadPluginLibrary(const char* path, void* context,
                                                       ZkUtils::ProgressCallback* progress) {
    if (!path)
        return nullptr;
    if (progress)
        progress->debug("Loading plugin \"%s\"", path);
    // Checked before loading, so the stored path is never cut.
    if (std::strlen(path) > static_cast<size_t>(kMaxPath)) {
        if (progress)
            progress->error("Error loading plugin library \"%s\": %s", path, "path too long");
        return nullptr;
    }
    ErrorChain error;
    // Unloaded again on every road until its description is taken, an
    // exception passing (memory running out, a callback that throws)
    // included; from then on its classes may be known by name, and it stays.
    struct HeldLibrary {
        LibHandle module;
        ~HeldLibrary() {
            if (module)
                freeLib(module);
        }
    } held{loadLib(path, error)};
    LibHandle module = held.module;
    if (!module) {
        if (progress)
            progress->error("Error loading plugin library \"%s\": %s", path,
                            error.newest() ? error.newest()->text : "");
        return nullptr;
    }
    // When the symbol is missing, lastLibError gives the message the failed dlsym left, since
    // getLibProcAddress cleared older ones.
    auto entry = reinterpret_cast<GetLibDescFunction>(getLibProcAddress(module, kGetLibDescSymbol));
    if (!entry) {
        if (progress)
            progress->error("Error getting library description \"%s\": %s", path, lastLibError());
        return nullptr;
    }

    // The slot exists before getLibDesc runs, and its null description makes enumerations and
    // lookups skip it until the description is set.
    const int index = libs_.count;
    libs_.setCount(index + 1);
    PluginLibEntry& added = libs_[index];
    copyCut(added.path, PluginLibEntry::kPathSize, path);
    added.module = module;
    added.desc = nullptr;
    added.accepted.setCount(0);
    PluginLibDesc* desc = nullptr;
    try {
        desc = entry();
        if (!desc) {
            if (progress)
                progress->error("Error getting library description \"%s\": %s", path,
                                "no description");
            // No description: the slot is dropped and the guard frees the module.
            libs_.setCount(index);
            return nullptr;
        }
        held.module = nullptr;  // the table's now
        // Set before the enumeration so the duplicate check also sees this library's own classes.
        libs_[index].desc = desc;
        AttachDescCb attach(this, index, progress, context);
        // AttachDescCb always returns 1, so every class of the library is offered.
        desc->enumPluginDescs(&attach);
    } catch (...) {
        if (progress)
            progress->error("Error loading plugin library \"%s\"", path);
        // The slot is dropped; the module stays loaded when the throw came after the description
        // was taken.
        libs_[index].accepted.setCount(0);
        libs_[index].desc = nullptr;
        libs_.setCount(index);
        return nullptr;
    }
    if (progress)
        progress->debug("Plugin library \"%s\" loaded", path);
    return desc;
}

PluginLibDesc* DefaultPluginManager::loadLibrary(const char* pattern, void* context,
                                                 ZkUtils::ProgressCallback* progress) {
    if (!pattern)
        return nullptr;
    // The full path of the pattern, with '/' as the separator.
    std::string full = pattern;
    // Backslashes become '/', so patterns may use either separator.
    for (char& c : full) {
        if (c == '\\')
            c = '/';
    }
    // A relative pattern is joined to the current folder; if the current folder cannot be had,
    // nothing is loaded.
    if (full.empty() || full[0] != '/') {
        const SystemText cwd(getcwd(nullptr, 0));
        if (!cwd)
            return nullptr;
        std::string base = cwd.get();
        if (base.empty() || base.back() != '/')
            base += '/';
        full = base + full;
    }
    if (full.size() > static_cast<size_t>(kMaxPath) || full.find('/') == std::string::npos)
        return nullptr;
    if (progress)
        progress->debug("loadLibrary(%s)", pattern);

    StringTable names;
    // Listing failure returns null without calling progress->done; the listed entries are used as
    // paths.
    if (!listDirectory(names, full.c_str(), ListLinks::Include))
        return nullptr;
    PluginLibDesc* result = nullptr;
    int loaded = 0;
    for (int i = 0; i < names.getCount(); ++i) {
        const char* path = names.get(i);
        // Folders, devices and dangling links are reported and skipped; only regular files and
        // links to them are loaded.
        if (const char* reason = notALibraryFile(path)) {
            if (progress)
                progress->warning("Skipping plugin entry \"%s\": %s", path, reason);
            continue;
        }
        if (PluginLibDesc* desc = loadPluginLibrary(path, context, progress)) {
            // The result is the description of the last library loaded, or null when none was.
            result = desc;
            ++loaded;
        }
    }
    if (progress) {
        progress->info("%d plugin(s) loaded successfully", loaded);
        progress->done();
    }
    return result;
}

bool DefaultPluginManager::loadPlugins(const char* folders, const char* patterns, void* context,
                                       ZkUtils::ProgressCallback* progress) {
    bool result = true;
    ListTokenizer folderList;
    for (const char* folder = folderList.first(folders); folder; folder = folderList.next()) {
        const std::string folderItem = folder;
        ListTokenizer patternList;
        for (const char* pattern = patternList.first(patterns); pattern;
             pattern = patternList.next()) {
            std::string text = folderItem + pattern;
            if (text.size() >= static_cast<size_t>(kMaxSearchText)) {
                if (progress)
                    progress->error("Error loading plugin library \"%s\": %s", text.c_str(),
                                    "path too long");
                continue;
            }
            // Leading blanks go; runs of separators collapse to their last
            // one, except a leading pair of equal ones (a network path).
            const size_t start = text.find_first_not_of(" \t");
            text.erase(0, start == std::string::npos ? text.size() : start);
            std::string search;
            size_t i = 0;
            if (text.size() >= 2 && (text[0] == '/' || text[0] == '\\') && text[1] == text[0]) {
                search += text[0];
                i = 1;
            }
            for (; i < text.size(); ++i) {
                const bool sep = text[i] == '/' || text[i] == '\\';
                const bool nextSep = i + 1 < text.size() && (text[i + 1] == '/' || text[i + 1] == '\\');
                if (sep && nextSep)
                    continue;
                search += text[i];
            }
            if (progress)
                progress->info("Loading plugins from \"%s\"", search.c_str());
            // A throw while loading one pattern is caught so the remaining patterns still run;
            // only such a throw makes the result false, so plain load failures still give true.
            try {
                loadLibrary(search.c_str(), context, progress);
            } catch (...) {
                if (progress)
                    progress->error("Fatal error loading plugins.");
                result = false;
            }
        }
    }
    if (progress)
        progress->info("Finished loading plugins.");
    return result;
}
