// ZkUtils::MeshFileManager: open mesh files shared by every user of one file
// name on a host.
//
// The manager is an interface (id 2014041177, "EXT_MESH_FILE_MANAGER") that
// lives on a host PluginBase from the first getMeshFileManager to the
// releaseMeshFileManager that drops its last reference. Code that asks for a
// file is a MeshFileClient: it makes and disposes of the files, and decides
// whether an entry already open under the name may serve it. An entry stays
// registered after its last user is gone, closed, so that the next open of
// the name opens the file again.
//
// Nothing here locks: the manager, its entries and their counts are used by
// one thread at a time.
#pragma once

#include "foundation/core/charstring.h"
#include "foundation/core/hashmap.h"
#include "foundation/plugins/plugin.h"
#include "foundation/core/table.h"

namespace ZkUtils {

class MeshFile;
class MeshFileClient;

constexpr PluginId kMeshFileManagerId = 2014041177;

// One file shared by its users.
struct ManagedMeshFile {
    int refCount = 0;                  // users; 0 = closed, kept for reuse
    MeshFile* file = nullptr;          // null while closed
    MeshFileClient* client = nullptr;  // the client that opened it last
    CharString name;                   // the client's (the map holds the file name)
    void* clientData = nullptr;        // the client's; nulled when the entry is made
    // Lists for the client's use (names and ids), freed with the entry.
    Table<CharString> names[3] = {Table<CharString>(100), Table<CharString>(100), Table<CharString>(100)};
    Table<int> ids[3] = {Table<int>(100), Table<int>(100), Table<int>(100)};

    // file = the client's openFile (fileName).
    void openFile(const char* fileName);
    // Closes the file and gives it back to its client.
    void closeFile();
};

// The code that asks the manager for files.
class MeshFileClient {
public:
    virtual ~MeshFileClient() {}
    // Called once when an entry is made for this client, before anything else.
    virtual void init(ManagedMeshFile* entry) = 0;
    // Called at the end of every MeshFileManager::openFile with the entry it
    // settled on (null when no name was given).
    virtual void attach(ManagedMeshFile* entry) = 0;
    // Whether an entry registered under the name may serve this client.
    virtual bool matches(ManagedMeshFile* entry) = 0;
    // Makes and opens the file; null on failure.
    virtual MeshFile* openFile(const char* fileName) = 0;
    // Disposes of a file this client made, at the last release of its entry
    // (files still open when the manager is deleted are deleted there).
    virtual void releaseFile(MeshFile* file) = 0;
};

class MeshFileManager : public PluginInterface {
public:
    typedef HashMap<const char*, ManagedMeshFile*> FileMap;

    FileMap files;     // file name -> entries; several entries may share one name
    int refCount = 0;  // references handed out by getMeshFileManager

    MeshFileManager() = default;
    MeshFileManager(const MeshFileManager&) = delete;
    MeshFileManager& operator=(const MeshFileManager&) = delete;
    // Every file still open is closed and deleted through its own virtual
    // destructor, never through its client (a client may be destroyed before
    // the manager); then every entry is freed.
    ~MeshFileManager() override;

    PluginId getId() override { return kMeshFileManagerId; }
    PluginBase* getOwner() override { return nullptr; }
    const char* getName() override { return "EXT_MESH_FILE_MANAGER"; }

    // 1 when this call opened the file (or no name was given), 0 when an open
    // file was shared, -1 when the client's openFile returned null (also for
    // a null client): the file is not open and this call holds no use of it,
    // so the caller must not releaseFile for it; the entry stays registered,
    // closed, and the client is attached to it all the same (attach sees an
    // entry whose file is null).
    int openFile(const CharString& fileName, MeshFileClient* client);
    // Drops one user of the entry; the last one closes the file and gives it
    // back to its client. Nothing for null or an entry without users.
    void releaseFile(ManagedMeshFile* entry);
    // The first (newest) entry of the name, or the end position.
    FileMap::Iterator findFile(const char* fileName);
};

// The host's manager, made and added to the host when missing; adds a
// reference. Null for a null host.
MeshFileManager* getMeshFileManager(PluginBase* host);
// The host's manager without a reference; null when none (or no host).
MeshFileManager* findMeshFileManager(PluginBase* host);
// Drops a reference; the last one removes the manager from the host and
// deletes it. Nothing for a null host or one without a manager.
void releaseMeshFileManager(PluginBase* host);

} // namespace ZkUtils
