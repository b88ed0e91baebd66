#include "comportexists.h"

#include "linefactory.h"
#include "portmap.h"

bool ComPortExists(qint16 n) {
    return LineFactory::canOpen(LineAddress::parse(PortMap::address(n)));
}
