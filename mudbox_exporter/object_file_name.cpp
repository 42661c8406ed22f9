// File names of the objects of a per-object export.
#include "mudbox_exporter/object_file_name.h"

#include <algorithm>

QByteArray objectFileName(const QByteArray& chosen, const QByteArray& objectName, int objectNumber)
{
    QByteArray safe = objectName;
    for (int i = 0; i < safe.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(safe[i]);
        if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) safe[i] = '_';
    }
    if (safe.isEmpty() || safe == "." || safe == "..") safe = "object" + QByteArray::number(objectNumber);

    QByteArray b = chosen;
    const int sep = std::max(b.lastIndexOf('\\'), b.lastIndexOf('/'));
    const int removeLength = b.size() - sep - 8;
    if (removeLength > 0) b.remove(sep + 1, removeLength);
    b.insert(sep + 1, safe);
    return b;
}
