#include "linefactory.h"

#include "networkline.h"
#include "qserialline.h"

#ifdef Q_OS_UNIX
#include "unixserialline.h"
#endif

namespace LineFactory {

std::unique_ptr<SerialLine> create(const LineAddress &address) {
    switch (address.kind) {
    case LineAddress::Kind::Device:
#ifdef Q_OS_UNIX
        // Its own open: Qt's serial port forces each lock file to disk, seconds for a thousand ports.
        return std::make_unique<UnixSerialLine>();
#else
        return std::make_unique<QSerialLine>();
#endif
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
        return QSerialLine::probe(address.text);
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
