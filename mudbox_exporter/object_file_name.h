// The file name of one object of a per-object export. A pure function of its
// arguments, shared by the exporter and hosts that need to know which files
// an export can write.
#pragma once

#include <QByteArray>

// The file name of one object of a per-object export, in the bytes handed to
// the file system: the chosen name's folder (up to its last "/" or "\"), the
// object's name made safe for a file name, and the chosen name's last seven
// bytes (as a rule ".zkmesh"). Separators, NUL and control characters of the
// name become "_"; an empty name, "." and ".." become "object" and
// `objectNumber`.
QByteArray objectFileName(const QByteArray& chosen, const QByteArray& objectName, int objectNumber);
