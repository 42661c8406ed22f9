// The mesh-file manager of a host: shared open files by name.
#include "meshfile/reading/meshfile_manager.h"

#include "meshfile/reading/meshfile.h"

namespace ZkUtils {

void ManagedMeshFile::openFile(const char* fileName)
{
    // A null client leaves the file null, so the entry stays closed.
    file = client ? client->openFile(fileName) : nullptr;
}

void ManagedMeshFile::closeFile()
{
    if (!file) return;
    file->close();
    // The file is closed before its client disposes of it.
    if (client) client->releaseFile(file);
    file = nullptr;
}

MeshFileManager::~MeshFileManager()
{
    for (FileMap::Iterator it = files.begin(); !it.isEnd(); ++it) {
        ManagedMeshFile* entry = it->value;
        // Its client may be gone by now: the file is closed and deleted
        // here, never handed back through the client.
        if (entry->file) {
            entry->file->close();
            delete entry->file;
            entry->file = nullptr;
        }
        delete entry;
    }
    files.clear();
}

MeshFileManager::FileMap::Iterator MeshFileManager::findFile(const char* fileName)
{
    if (!fileName) return files.end();
    return files.find(fileName);
}

int MeshFileManager::openFile(const CharString& fileName, MeshFileClient* client)
{
    if (!client) return -1;
    const char* name = fileName.cStr();
    if (!name || !*name) {
        client->attach(nullptr);
        return 1;
    }
    ManagedMeshFile* entry = nullptr;
    // This walks every entry registered under the name and takes the first one that the client
    // accepts. Non-matching entries are skipped.
    for (FileMap::Iterator it = findFile(name); !it.isEnd(); it = files.findNext(it)) {
        if (!client->matches(it->value)) continue;
        entry = it->value;
        if (entry->refCount > 0 && entry->file) {
            ++entry->refCount;
            client->attach(entry);
            return 0;
        }
        // A matching entry that is closed, with no users, is reopened instead of registering
        // another one.
        break;
    }
    if (!entry) {
        entry = new ManagedMeshFile;
        entry->client = client;
        client->init(entry);
        // insertMulti keeps earlier entries of the same name, one for each kind of client that
        // rejected the others.
        files.insertMulti(name, entry);
    }
    // A reused entry takes this client, so its last release hands the file back to the client that
    // opened it.
    entry->client = client;
    entry->openFile(name);
    const bool opened = entry->file != nullptr;
    // A failed open leaves refCount unchanged, so the entry stays closed and reusable.
    if (opened) ++entry->refCount;
    client->attach(entry);
    return opened ? 1 : -1;
}

void MeshFileManager::releaseFile(ManagedMeshFile* entry)
{
    if (!entry || entry->refCount <= 0) return;
    if (--entry->refCount == 0) entry->closeFile();
}

MeshFileManager* findMeshFileManager(PluginBase* host)
{
    if (!host) return nullptr;
    return static_cast<MeshFileManager*>(host->getInterface(kMeshFileManagerId));
}

MeshFileManager* getMeshFileManager(PluginBase* host)
{
    if (!host) return nullptr;
    if (MeshFileManager* m = findMeshFileManager(host)) {
        // Every getMeshFileManager adds one reference that a releaseMeshFileManager must drop.
        ++m->refCount;
        return m;
    }
    MeshFileManager* m = new MeshFileManager;
    // When the host refuses the interface, the manager is deleted and null is returned.
    if (!host->addInterface(m, 1)) {
        delete m;
        return nullptr;
    }
    m->refCount = 1;
    return m;
}

void releaseMeshFileManager(PluginBase* host)
{
    MeshFileManager* m = findMeshFileManager(host);
    if (!m) return;
    if (--m->refCount > 0) return;
    // The manager is removed from the host before it is deleted, so the host never keeps a pointer
    // to it.
    host->removeInterface(m);
    delete m;
}

} // namespace ZkUtils
