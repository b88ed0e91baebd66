#pragma once

#include "failure.h"

#include <QSerialPort>

// The one place where platform serial errors become failures an operator can act on.
namespace SerialErrors {

// A failed open of COM<port> at <path>.
Failure openFailure(int port, const QString &path, QSerialPort::SerialPortError error,
                    const QString &errorString);

// A fault reported by an open line (cable pulled, device gone).
Failure lineFailure(int port, const QString &path, QSerialPort::SerialPortError error,
                    const QString &errorString);

// True for errors that end the line; timeouts and would-block conditions do not.
bool isFatal(QSerialPort::SerialPortError error, const QString &errorString);

} // namespace SerialErrors
