// Class registry and Node base bodies.
#include "platform/mudbox/node.h"

#include <QDataStream>

#include <algorithm>
#include <mutex>
#include <vector>

namespace mudbox {

namespace {

// The registry outlives every ClassDesc: it is made on first use and never
// destroyed, so descriptors destroyed late at exit can still leave it.
struct Registry {
    std::mutex lock;
    std::vector<const ClassDesc*> classes;
};

Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

}  // namespace

ClassDesc::ClassDesc(const ClassDesc* parent, const ClassDesc* kind, const QString& name,
                     const QString& displayName, NodeFactory factory, int extraA, int extraB)
    : parent_(parent),
      kind_(kind),
      name_(name),
      displayName_(displayName),
      factory_(factory),
      extraA_(extraA),
      extraB_(extraB) {
    Registry& r = registry();
    // Every constructor and destructor takes this lock, so descriptors of plug-ins loaded or
    // unloaded on different threads do not corrupt the vector.
    std::lock_guard<std::mutex> guard(r.lock);
    // Names are not checked for duplicates; a second class of an existing name is listed after the
    // first and Find keeps returning the first.
    r.classes.push_back(this);
}

ClassDesc::~ClassDesc() {
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    // Erase-remove drops every entry holding this pointer, so the registry never keeps a dangling
    // descriptor.
    r.classes.erase(std::remove(r.classes.begin(), r.classes.end(), this), r.classes.end());
}

bool ClassDesc::IsDerivedFrom(const ClassDesc* base) const {
    // The walk includes this class itself and ends at the root, whose parent is null; a null base
    // therefore never matches and yields false.
    for (const ClassDesc* c = this; c; c = c->parent_)
        if (c == base) return true;
    return false;
}

Node* ClassDesc::CreateInstance() const {
    return factory_ ? factory_(1) : nullptr;
}

int ClassDesc::Count() {
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    return int(r.classes.size());
}

const ClassDesc* ClassDesc::At(int index) {
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    // The lock is released between Count and At, so an index taken from Count can be out of range
    // by now; it then yields null.
    if (index < 0 || index >= int(r.classes.size())) return nullptr;
    return r.classes[index];
}

const ClassDesc* ClassDesc::Find(const QString& name) {
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    for (const ClassDesc* c : r.classes)
        if (c->Name() == name) return c;
    return nullptr;
}

Node::Node() = default;
Node::~Node() = default;

void Node::Initialize() {
    ++initializeCount_;
}
void Node::OnNodeEvent(int) {}
void Node::OnEvent(int) {}
QString Node::Name() const {
    return name_;
}
void Node::SetName(const QString& name) {
    name_ = name;
}
QString Node::StringID() const {
    return stringId_;
}
void Node::SetStringID(const QString& id) {
    stringId_ = id;
}
QString Node::DisplayName() const {
    return displayName_;
}
void Node::SetDisplayName(const QString& name) {
    displayName_ = name;
}
QString Node::HelpID() const {
    return helpId_;
}
void Node::SetHelpID(const QString& id) {
    helpId_ = id;
}
QWidget* Node::CreatePropertiesWindow(QWidget*) {
    return nullptr;
}

void Node::Serialize(QDataStream& stream) {
    // Fields are written in this fixed order (name, string ID, display name, help ID), so a reader
    // must take them back in the same order.
    stream << name_ << stringId_ << displayName_ << helpId_;
}

bool Node::CheckValidity() const {
    return true;
}

void Node::CopyTo(Node* target) const {
    // A null target or copying onto itself does nothing.
    if (!target || target == this) return;
    target->name_ = name_;
    target->stringId_ = stringId_;
    target->displayName_ = displayName_;
    target->helpId_ = helpId_;
}

Node* Node::Duplicate() const {
    // ClassDescriptor is virtual, so the copy is made by the most derived class's factory; a plain
    // Node's descriptor has none, so the result is null.
    Node* copy = ClassDescriptor()->CreateInstance();
    if (copy) CopyTo(copy);
    return copy;
}

const ClassDesc* Node::StaticClass() {
    // Made and registered on the first call, with no parent, kind or factory.
    static ClassDesc desc(nullptr, nullptr, "Node", "Node", nullptr, 0, 0);
    return &desc;
}

const ClassDesc* Node::ClassDescriptor() const {
    return StaticClass();
}

}  // namespace mudbox
