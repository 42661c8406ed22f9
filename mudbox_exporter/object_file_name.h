// The file names of the objects of a per-object export. Pure functions of
// their arguments, shared by the exporter and hosts that need to know which
// files an export can write.
#pragma once

#include <QByteArray>

#include <vector>

// The file name of one object of a per-object export, in the bytes handed to
// the file system: the chosen name's folder (up to its last "/" or "\"), the
// object's name made safe for a file name, and the chosen name's last seven
// bytes (as a rule ".zkmesh"). Separators, NUL and control characters of the
// name become "_"; an empty name, "." and ".." become "object" and
// `objectNumber`. A `copy` above 1 adds "_" and that number to the name (the
// copy-th object of that name). A name that would make the file's own name
// longer than 255 bytes is shortened, never inside a UTF-8 character.
QByteArray objectFileName(const QByteArray& chosen, const QByteArray& objectName, int objectNumber, int copy = 1);

// The file names of all objects of a per-object export, in order: as
// objectFileName gives them, except that an object whose name is already
// taken by an earlier one gets the next free numbered name ("_2", "_3", ...),
// so that every object has a file of its own.
std::vector<QByteArray> objectFileNames(const QByteArray& chosen, const std::vector<QByteArray>& objectNames);
