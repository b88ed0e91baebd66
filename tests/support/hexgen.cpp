/*
 * Builds each Intel HEX record as raw bytes with a checksum, then turns it into uppercase hex
 * behind a colon; file() strings such records together.
 */
#include "hexgen.h"

namespace HexGen {
namespace {

QByteArray record(quint8 type, quint16 address, const QByteArray &data) {
    QByteArray bytes;
    bytes.append(char(data.size()));
    bytes.append(char(address >> 8));
    bytes.append(char(address & 0xFF));
    bytes.append(char(type));
    bytes.append(data);
    quint8 sum = 0;
    for (const char b : bytes)
        sum = quint8(sum + quint8(b));
    // Makes all bytes of the record add up to 0 modulo 256: the end record 00 00 00 01 gets FF.
    bytes.append(char(quint8(-sum)));
    return ':' + bytes.toHex().toUpper();
}

} // namespace

QByteArray dataRecord(quint16 address, const QByteArray &data) {
    return record(0x00, address, data);
}

QByteArray endOfFileRecord() {
    return record(0x01, 0, {});
}

QByteArray file(int records, int bytesPerRecord, const QByteArray &lineEnd) {
    QByteArray out;
    // 11 is the colon plus ten digits for count, address, type and checksum.
    out.reserve(qsizetype(records + 1) * (11 + 2 * bytesPerRecord + lineEnd.size()));
    for (int i = 0; i < records; ++i) {
        QByteArray data(bytesPerRecord, Qt::Uninitialized);
        for (int j = 0; j < bytesPerRecord; ++j)
            data[j] = char((i * 7 + j * 13) & 0xFF);
        // The address wraps at 64 KiB: with 16-byte records, record 4096 is back at 0.
        out += dataRecord(quint16(i * bytesPerRecord), data) + lineEnd;
    }
    out += endOfFileRecord() + lineEnd;
    return out;
}

} // namespace HexGen
