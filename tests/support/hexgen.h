#pragma once

#include <QByteArray>

// Intel HEX text for tests and benchmarks.
namespace HexGen {

// One data record (type 00) at address with the given bytes, checksum included, no line end.
QByteArray dataRecord(quint16 address, const QByteArray &data);
QByteArray endOfFileRecord();

// `records` data records of `bytesPerRecord` bytes each, then the end-of-file record; every record
// followed by lineEnd. Data bytes follow a fixed pattern so files are reproducible.
QByteArray file(int records, int bytesPerRecord = 16, const QByteArray &lineEnd = "\r\n");

} // namespace HexGen
