#pragma once

#include <QString>

// Qt's lock file for a serial device: LCK.. and the path without "/dev/", each "/" as "_".
QString lockFileName(const QString &devicePath);

// The lock file of the device where it exists now in one of the usual lock folders; empty when none.
QString heldLockFile(const QString &devicePath);
