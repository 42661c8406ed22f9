// Interface lists of plug-in objects, and the plug-in instance base.
#include "foundation/plugins/plugin.h"

#include <cstring>
#include <new>

// ---------------------------------------------------------------------------
// PluginInterface

const char* PluginInterface::getName() {
    return nullptr;
}

void PluginInterface::release() {
    // The base releaseInterface does nothing, so an owned interface is only really let go when its
    // owner overrides that hook.
    if (PluginBase* owner = getOwner())
        owner->releaseInterface(this);
}

// ---------------------------------------------------------------------------
// PluginBase

PluginBase::~PluginBase() {
    releaseAllInterfaces();
}

void PluginBase::releaseAllInterfaces() {
    // Reverse the list so the oldest entry comes first, then release in that
    // order. The list is detached first: a release that reaches back into
    // this base finds it empty.
    InterfaceEntry* oldest = nullptr;
    // In-place reversal: with entries C -> B -> A (C newest), after the loop oldest is A -> B -> C
    // and the release below runs A, B, C.
    for (InterfaceEntry* e = interfaces_; e;) {
        InterfaceEntry* next = e->next;
        e->next = oldest;
        oldest = e;
        e = next;
    }
    // Detached before any release runs, so getInterface or removeInterface called from a release
    // sees an empty list and not entries being freed.
    interfaces_ = nullptr;
    while (oldest) {
        InterfaceEntry* next = oldest->next;
        // Only owned entries with an interface are released; every entry is freed, owned or not.
        if (oldest->owned && oldest->iface)
            oldest->iface->release();
        delete oldest;
        oldest = next;
    }
}

PluginInterface* PluginBase::getInterface(PluginId id) {
    for (InterfaceEntry* e = interfaces_; e; e = e->next) {
        // The walk starts at the newest entry, so when several interfaces share an id, the newest
        // one added wins.
        if (e->iface && e->iface->getId() == id)
            return e->iface;
    }
    return nullptr;
}

void PluginBase::releaseInterface(PluginInterface*) {}

bool PluginBase::addInterface(PluginInterface* iface, int owned) {
    // Pushed at the front with the old head as its older entry; nothrow new, so running out of
    // memory gives false and not an exception.
    InterfaceEntry* entry = new (std::nothrow) InterfaceEntry{iface, owned, interfaces_};
    if (!entry)
        return false;
    interfaces_ = entry;
    return true;
}

bool PluginBase::removeInterface(PluginInterface* iface) {
    // Walks the links themselves, so unlinking the head needs no separate case; it stops at the
    // first, that is newest, match and leaves older duplicates in place.
    for (InterfaceEntry** link = &interfaces_; *link; link = &(*link)->next) {
        InterfaceEntry* e = *link;
        if (e->iface == iface) {
            *link = e->next;
            delete e;
            return true;
        }
    }
    return false;
}

// ---------------------------------------------------------------------------
// Plugin

Plugin::~Plugin() {
    delete[] name_;
}

PluginDesc* Plugin::getDesc() {
    return nullptr;
}

void Plugin::setName(const char* name) {
    // The copy is made before the old name is freed, so setName(getName()) copies the current text
    // before deleting it.
    char* copy = nullptr;
    if (name) {
        const size_t length = std::strlen(name);
        copy = new char[length + 1];
        std::memcpy(copy, name, length + 1);
    }
    delete[] name_;
    name_ = copy;
}

PluginId Plugin::getClassId() {
    PluginDesc* desc = getDesc();
    // An instance without a description reports class id 0 and a null class name.
    return desc ? desc->getId() : 0;
}

const char* Plugin::getClassName() {
    PluginDesc* desc = getDesc();
    return desc ? desc->getName() : nullptr;
}

void Plugin::deleteThis() {
    if (PluginDesc* desc = getDesc())
        desc->deletePlugin(this);
}

// ---------------------------------------------------------------------------
// PluginDesc

void PluginDesc::reserved() {}
void PluginDesc::attach(void*) {}
void PluginDesc::detach(void*) {}
