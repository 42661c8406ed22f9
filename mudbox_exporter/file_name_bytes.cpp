// File names handed from a host to the exporter, kept byte for byte.
#include "mudbox_exporter/file_name_bytes.h"

#include <string>

#include "foundation/text/utf.h"

QString fileNameText(const QByteArray& bytes)
{
    std::u16string units(size_t(utf8ToUtf16(bytes.constData(), nullptr, 0)), u'\0');
    utf8ToUtf16(bytes.constData(), units.data(), int(units.size()));
    return QString::fromStdU16String(units);
}

QByteArray fileNameBytes(const QString& text)
{
    const std::u16string units = text.toStdU16String();
    QByteArray bytes(utf16ToUtf8(units.c_str(), nullptr, 0), '\0');
    utf16ToUtf8(units.c_str(), bytes.data(), bytes.size());
    return bytes;
}
