// Base bodies of export plug-ins.
#include "platform/mudbox/exporter.h"

#include "platform/mudbox/classes.h"

namespace mudbox {

// Registers Exporter under Node with no factory, so its class descriptor cannot make instances by
// itself.
MUDBOX_IMPLEMENT_CLASS(Exporter, Node, nullptr)

Exporter::Exporter() = default;
Exporter::~Exporter() = default;

QString Exporter::Extension() const {
    return QString();
}
QString Exporter::Description() const {
    return QString();
}

QVector<FileExtension> Exporter::SupportedExtensions() const {
    QVector<FileExtension> list;
    // The base offers nothing when Extension() is empty, so IsSupported then answers false for
    // every extension.
    if (!Extension().isEmpty()) list.append(FileExtension(Extension(), Description()));
    return list;
}

bool Exporter::IsSupported(const QString& extension) const {
    // Only one leading dot is stripped, and the comparison ignores case: ".ZKMESH" matches
    // "zkmesh".
    QString ext = extension.startsWith(QLatin1Char('.')) ? extension.mid(1) : extension;
    for (const FileExtension& e : SupportedExtensions())
        if (e.Extension.compare(ext, Qt::CaseInsensitive) == 0) return true;
    return false;
}

}  // namespace mudbox
