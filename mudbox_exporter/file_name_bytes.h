// How a file name travels from a host to the exporter: the host hands it as
// text, the exporter gives the file system bytes. Any bytes make the trip
// unchanged, also those of a name that is not UTF-8: such bytes travel as
// the code points the library's UTF conversion keeps for them
// (foundation/text/utf.h). Shared by the exporter and hosts.
#pragma once

#include <QByteArray>
#include <QString>

// The text a host hands the exporter for the file name `bytes`.
QString fileNameText(const QByteArray& bytes);

// The bytes of the file named by `text`; fileNameBytes(fileNameText(b)) == b.
QByteArray fileNameBytes(const QString& text);
