// The base of export plug-ins: the host asks an exporter for its file
// extensions, hands it the meshes and calls Export with a file name.
#pragma once

#include <QString>
#include <QVector>

#include "platform/mudbox/api.h"
#include "platform/mudbox/image.h"
#include "platform/mudbox/node.h"

namespace mudbox {

class Mesh;

/// One file extension offered by an exporter: "zkmesh" without the dot.
struct MUDBOX_API FileExtension {
    FileExtension() = default;
    FileExtension(const QString& extension, const QString& description,
                  Image::Format format = Image::FormatUnknown)
        : Extension(extension), Description(description), Format(format) {}

    QString Extension;
    QString Description;
    Image::Format Format = Image::FormatUnknown;
};

class MUDBOX_API Exporter : public Node {
    MUDBOX_DECLARE_CLASS
public:
    Exporter();
    ~Exporter() override;

    /// The main extension, without the dot; empty in the base.
    virtual QString Extension() const;
    virtual QString Description() const;
    /// Every extension offered; the base offers Extension() and Description().
    virtual QVector<FileExtension> SupportedExtensions() const;
    /// True when `extension` (with or without a leading dot, any case) is one
    /// of SupportedExtensions().
    virtual bool IsSupported(const QString& extension) const;
    /// Writes the meshes given before into the file.
    virtual void Export(const QString& fileName) = 0;
    /// The host announces how many meshes follow, then hands each one.
    virtual void SetMeshCount(int count) = 0;
    virtual void SetMesh(int index, Mesh* mesh) = 0;
};

}  // namespace mudbox
