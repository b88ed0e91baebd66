#pragma once

#include "failure.h"
#include "port.h"
#include "serialline.h"

// The one place where a line's troubles become failures an operator can act on: a number and a sentence
// for each reason a line gives (each kind of line tells its platform's cases apart by their codes, never
// by the words, which are translated; the words only go into the description). A port named by its
// number is described with its address ("COM3 (/dev/ttyUSB0)"), one named by its address by that alone.
namespace SerialErrors {

// A failed open of the port at `address`.
Failure openFailure(const Port &port, const QString &address, const SerialLine::OpenError &error);

// The port's number leads nowhere, or its address is of a kind no line can open.
Failure notAPort(const Port &port, const QString &address);

// The line failed while open (cable pulled, device gone).
Failure lineFailure(const Port &port, const QString &address, const QString &platformText);

// The line took nothing for timeoutMs while characters waited. The address tells a device server apart.
Failure stallFailure(const Port &port, int timeoutMs, const QString &address = {});

} // namespace SerialErrors
