#pragma once

#include "deviceaccess.h"
#include "lineaddress.h"
#include "serialline.h"

#include <memory>

// The one place that turns an address into a line: the serial control opens through it, and the port
// probe asks it, so a port the scan lists is opened the way the upload opens it.
namespace LineFactory {

// A line for the address, not yet open; nullptr for an address no line can open.
std::unique_ptr<SerialLine> create(const LineAddress &address);

// True when the address can be opened right now. Opens and closes at once; holds nothing, changes no
// line setting, reports nothing. A network address is taken as there without connecting.
bool canOpen(const LineAddress &address);
// The same look, saying also when a device is there that this user may not open.
DeviceProbe probe(const LineAddress &address);

} // namespace LineFactory
