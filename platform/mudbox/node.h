// Class registry and the base of every host object.
//
// A ClassDesc describes one class: its parent, its name and display name and a
// factory. It registers itself in the process-wide registry when constructed
// and leaves it when destroyed, so a plug-in that builds one in a static
// initialiser is found by name after it is loaded and forgotten when unloaded.
#pragma once

#include <QString>

#include "platform/mudbox/api.h"

class QWidget;
class QDataStream;

namespace mudbox {

class Node;

/// Factory of a registered class: makes `count` objects (one when count < 2)
/// and returns the first.
typedef Node* (*NodeFactory)(unsigned count);

class MUDBOX_API ClassDesc {
public:
    /// Registers the class. `parent` is the base class, `kind` the family of
    /// classes that the host looks in (an exporter passes the exporter class
    /// for both). The two integers are kept as given.
    ClassDesc(const ClassDesc* parent, const ClassDesc* kind, const QString& name, const QString& displayName,
              NodeFactory factory, int extraA, int extraB);
    /// Unregisters the class.
    ~ClassDesc();
    ClassDesc(const ClassDesc&) = delete;
    ClassDesc& operator=(const ClassDesc&) = delete;

    const ClassDesc* Parent() const { return parent_; }
    const ClassDesc* Kind() const { return kind_; }
    const QString& Name() const { return name_; }
    const QString& DisplayName() const { return displayName_; }
    NodeFactory Factory() const { return factory_; }
    int ExtraA() const { return extraA_; }
    int ExtraB() const { return extraB_; }

    /// True when this class is `base` or derives from it through parents.
    bool IsDerivedFrom(const ClassDesc* base) const;
    /// One new object made by the factory (count 1), or null without factory.
    Node* CreateInstance() const;

    /// Registered classes, in registration order.
    static int Count();
    static const ClassDesc* At(int index);
    /// The first registered class of that name, or null.
    static const ClassDesc* Find(const QString& name);

private:
    const ClassDesc* parent_;
    const ClassDesc* kind_;
    QString name_;
    QString displayName_;
    NodeFactory factory_;
    int extraA_, extraB_;
};

/// Declares the class-descriptor pair of a Node class.
#define MUDBOX_DECLARE_CLASS                         \
public:                                              \
    static const ::mudbox::ClassDesc* StaticClass(); \
    const ::mudbox::ClassDesc* ClassDescriptor() const override;

/// Base of every host object: names, identifiers, events, copying.
class MUDBOX_API Node {
public:
    Node();
    virtual ~Node();
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    /// Called by the host once after the factory made the object.
    virtual void Initialize();
    virtual void OnNodeEvent(int eventId);
    virtual void OnEvent(int eventId);
    virtual QString Name() const;
    virtual void SetName(const QString& name);
    virtual QString StringID() const;
    virtual void SetStringID(const QString& id);
    virtual QString DisplayName() const;
    virtual void SetDisplayName(const QString& name);
    virtual QString HelpID() const;
    virtual void SetHelpID(const QString& id);
    /// This host has no property windows: returns null.
    virtual QWidget* CreatePropertiesWindow(QWidget* parent);
    /// Writes the names into the stream.
    virtual void Serialize(QDataStream& stream);
    virtual bool CheckValidity() const;
    /// Copies the names into `target`.
    virtual void CopyTo(Node* target) const;
    /// A new object of the same class with the names copied, or null when the
    /// class has no factory.
    virtual Node* Duplicate() const;
    virtual const ClassDesc* ClassDescriptor() const;
    static const ClassDesc* StaticClass();

    /// How often Initialize ran on this object (for hosts and tests).
    int InitializeCount() const { return initializeCount_; }

private:
    QString name_, stringId_, displayName_, helpId_;
    int initializeCount_ = 0;
};

}  // namespace mudbox
