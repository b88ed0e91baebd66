#include "linefactory.h"

#include "networkline.h"

#ifdef Q_OS_WIN
#include "winserialline.h"
using DeviceLine = WinSerialLine;
using DeviceProber = WinSerialLine;
#else
#include "qserialline.h"
#include "unixserialline.h"
// Its own open: Qt's serial port forces each lock file to disk, seconds for a thousand ports.
using DeviceLine = UnixSerialLine;
using DeviceProber = QSerialLine;
#endif

namespace LineFactory {

std::unique_ptr<SerialLine> create(const LineAddress &address) {
    switch (address.kind) {
    case LineAddress::Kind::Device:
        return std::make_unique<DeviceLine>();
    case LineAddress::Kind::Tcp:
    case LineAddress::Kind::Rfc2217:
        return std::make_unique<NetworkLine>();
    case LineAddress::Kind::None:
    case LineAddress::Kind::Unsupported:
        break;
    }
    return nullptr;
}

bool canOpen(const LineAddress &address) {
    return probe(address) == DeviceProbe::Opens;
}

DeviceProbe probe(const LineAddress &address) {
    switch (address.kind) {
    case LineAddress::Kind::Device:
        return DeviceProber::probe(address.text);
    // Offered as mapped, without connecting: a probe would make the device server open and set up its
    // serial port every few seconds, and an unreachable one takes seconds to say so. The port test and
    // the upload connect, and say why when they cannot.
    case LineAddress::Kind::Tcp:
    case LineAddress::Kind::Rfc2217:
        return DeviceProbe::Opens;
    case LineAddress::Kind::None:
    case LineAddress::Kind::Unsupported:
        break;
    }
    return DeviceProbe::Absent;
}

} // namespace LineFactory
