#pragma once

#include <QMap>
#include <QString>

class PortInfo;
class QComboBox;

// The list entry of COMn: "COM<n>" first, as the port number is read back from it, then on Linux two
// blanks and the device with what it is ("COM5  ttyUSB0 · FT232R USB UART"), since "COM5" alone does not
// say which adapter that is. On Windows "COM<n>" alone, as Windows names its ports so. A device server's
// port: "COM7  rfc2217 lab-ds1:4001".
QString portEntry(qint16 n, const PortInfo &info);
// The same for COMn mapped to `address`.
QString portEntry(qint16 n, const QString &address, const PortInfo &info);

// The entry of a chosen port that can no longer be opened: "COM<n>  (not found)", the number still first.
QString missingPortEntry(qint16 n);

// Fills the list with the ports from COM1 to COM<highestPort> that can be opened now, each entry carrying
// its number as its data, and returns the index to select: the entry of port `keep` (0: none). When that
// port has gone but others are there, its entry stays, marked as not found, so the operator's choice is
// never changed behind their back. -1 when no port can be opened. `refused`, when given, gets the ports
// whose device is there but may not be opened by this user: number and device.
int fillPortList(QComboBox *combo, qint16 highestPort, qint16 keep, QMap<int, QString> *refused = nullptr);
// The same with the port map as read already: one read of the map per scan.
int fillPortList(QComboBox *combo, qint16 highestPort, qint16 keep, const QMap<int, QString> &map,
                 QMap<int, QString> *refused = nullptr);

// Makes the open list as wide as its longest entry; the closed one keeps its size.
void fitPopupToEntries(QComboBox *combo);
