#pragma once

#include "failure.h"
#include "serialline.h"

// The one place where platform serial errors become failures an operator can act on. Every case is
// told apart by the platform's codes (Qt's error enum, errno), never by the words of a message, which
// are translated; the words only go into the description.
namespace SerialErrors {

// A failed open of COM<port> at <path>.
Failure openFailure(int port, const QString &path, const SerialLine::OpenError &error);

// The line failed while open (cable pulled, device gone).
Failure lineFailure(int port, const QString &path, const QString &platformText);

// The line took nothing for timeoutMs while characters waited.
Failure stallFailure(int port, int timeoutMs);

} // namespace SerialErrors
