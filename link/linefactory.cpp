#include "linefactory.h"

#include "qserialline.h"

namespace LineFactory {

std::unique_ptr<SerialLine> create(const LineAddress &address) {
    switch (address.kind) {
    case LineAddress::Kind::Device:
        return std::make_unique<QSerialLine>();
    case LineAddress::Kind::None:
    case LineAddress::Kind::Unsupported:
        break;
    }
    return nullptr;
}

bool canOpen(const LineAddress &address) {
    switch (address.kind) {
    case LineAddress::Kind::Device:
        return QSerialLine::canOpen(address.text);
    case LineAddress::Kind::None:
    case LineAddress::Kind::Unsupported:
        break;
    }
    return false;
}

} // namespace LineFactory
