#pragma once

#include <QMap>
#include <QString>
#include <functional>

// Whether this user may open a device for reading and writing, apart from whether it is there. A user
// outside the serial group sees the devices but may not open them; the scan says so rather than "no port".
// What a look at a port found: one that opens now, none (missing, not a serial port, held by another
// program), or a device this user may not open.
enum class DeviceProbe { Opens, Absent, Refused };

namespace DeviceAccess {

// 0 when the user may read and write `path`, else the errno that says why not (ENOENT, EACCES, ...).
// access(2) (for the effective ids) by default: root passes it for any device, so tests put a check of their
// own in its place.
using Check = std::function<int(const QString &path)>;
int check(const QString &path);
// An empty check restores the default.
void setCheck(Check check);

// True for the errno values that mean "not this user": the device is there.
bool isRefusal(int error);

// The group to join to open the device: the device's own group where that group may read and write it
// ("uucp" on Arch), else "dialout", Debian's and Ubuntu's.
QString serialGroup(const QString &devicePath);

// The account this program runs as; from the environment where the system does not say, else empty.
QString userName();

// What to tell an operator whose every port was refused: which devices are there (COM number and
// device), that the user is not in the serial group, and the command that puts them in it. Two
// paragraphs, separated by two `lineBreak`s.
QString refusedAdvice(const QMap<int, QString> &ports, const QString &lineBreak);

} // namespace DeviceAccess
