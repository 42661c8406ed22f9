// File names of the objects of a per-object export.
#include "mudbox_exporter/object_file_name.h"

#include <QHash>
#include <QSet>

#include <algorithm>

namespace {

// The longest file name (without its folder) that file systems take.
const int kMaxNameBytes = 255;

}  // namespace

QByteArray objectFileName(const QByteArray& chosen, const QByteArray& objectName, int objectNumber, int copy)
{
    QByteArray safe = objectName;
    for (int i = 0; i < safe.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(safe[i]);
        if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) safe[i] = '_';
    }
    if (safe.isEmpty() || safe == "." || safe == "..") safe = "object" + QByteArray::number(objectNumber);
    const QByteArray suffix = copy > 1 ? "_" + QByteArray::number(copy) : QByteArray();

    QByteArray b = chosen;
    const int sep = std::max(b.lastIndexOf('\\'), b.lastIndexOf('/'));
    const int removeLength = b.size() - sep - 8;
    if (removeLength > 0) b.remove(sep + 1, removeLength);
    // Room for the name beside the ending and the number.
    const int room = kMaxNameBytes - (b.size() - sep - 1) - suffix.size();
    if (safe.size() > room) {
        int cut = std::max(room, 0);
        // Back to the first byte of a UTF-8 character.
        while (cut > 0 && (static_cast<unsigned char>(safe[cut]) & 0xC0) == 0x80) --cut;
        safe.truncate(cut);
    }
    b.insert(sep + 1, safe + suffix);
    return b;
}

std::vector<QByteArray> objectFileNames(const QByteArray& chosen, const std::vector<QByteArray>& objectNames)
{
    // Two objects whose first names are the same get the same name for every
    // copy number (a shorter cut of equal cuts is equal), and a name once
    // taken stays taken: so each first name remembers the copy number after
    // the last one it gave or found taken, and the next object of that name
    // goes on from there instead of trying 1, 2, ... again.
    std::vector<QByteArray> out;
    out.reserve(objectNames.size());
    QSet<QByteArray> taken;
    taken.reserve(int(std::min<size_t>(objectNames.size(), size_t(1) << 30)));
    QHash<QByteArray, int> nextCopy;
    for (size_t i = 0; i < objectNames.size(); ++i) {
        const QByteArray first = objectFileName(chosen, objectNames[i], int(i) + 1);
        int& next = nextCopy[first];  // 0 until an object of this first name came
        int copy = std::max(next, 1);
        QByteArray name = copy == 1 ? first : objectFileName(chosen, objectNames[i], int(i) + 1, copy);
        while (taken.contains(name)) name = objectFileName(chosen, objectNames[i], int(i) + 1, ++copy);
        taken.insert(name);
        out.push_back(name);
        next = copy + 1;
    }
    return out;
}
