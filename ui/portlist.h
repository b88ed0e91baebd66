#pragma once

#include <QString>

class PortInfo;
class QComboBox;

// The list entry of COMn: "COM<n>" first, as the port number is read back from it, then on Linux two
// blanks and the device with what it is ("COM5  ttyUSB0 · FT232R USB UART"), since "COM5" alone does not
// say which adapter that is. On Windows "COM<n>" alone, as Windows names its ports so.
QString portEntry(qint16 n, const PortInfo &info);

// Fills the list with the ports from COM1 to COM<highestPort> that can be opened now, each entry carrying
// its number as its data, and returns the index to select: the entry of port `keep` when it is still
// there, else the first; -1 when there is none.
int fillPortList(QComboBox *combo, qint16 highestPort, qint16 keep);

// Makes the open list as wide as its longest entry; the closed one keeps its size.
void fitPopupToEntries(QComboBox *combo);
