/*
 * Looks n up in the port map on each call; only Opens counts as existing.
 */
#include "comportexists.h"

#include "linefactory.h"
#include "portmap.h"

bool ComPortExists(qint16 n) {
    return probeComPort(n) == DeviceProbe::Opens;
}

DeviceProbe probeComPort(qint16 n) {
    return LineFactory::probe(LineAddress::parse(PortMap::address(n)));
}
