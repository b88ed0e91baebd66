#include "portlist.h"

#include "comportexists.h"
#include "lineaddress.h"
#include "portinfo.h"
#include "portmap.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QList>
#include <QScrollBar>

QString portEntry(qint16 n, const PortInfo &info) {
    // A device server's port says where it is ("COM7  rfc2217 lab-ds1:4001"), on every platform.
    const LineAddress address = LineAddress::parse(PortMap::address(n));
    if (address.isNetwork())
        return QStringLiteral("COM%1  ").arg(n) + address.describe();
#ifdef Q_OS_WIN
    Q_UNUSED(info);
    return QStringLiteral("COM%1").arg(n);
#else
    return QStringLiteral("COM%1  ").arg(n) + info.describe(PortMap::address(n));
#endif
}

QString missingPortEntry(qint16 n) {
    return QStringLiteral("COM%1  (not found)").arg(n);
}

int fillPortList(QComboBox *combo, qint16 highestPort, qint16 keep, QMap<int, QString> *refused) {
    combo->clear();
    combo->clearEditText();
    QList<qint16> found;
    for (qint16 n = 1; n <= highestPort; ++n) {
        const DeviceProbe probe = probeComPort(n);
        if (probe == DeviceProbe::Opens)
            found << n;
        else if (probe == DeviceProbe::Refused && refused)
            refused->insert(n, PortMap::address(n));
    }
    if (found.isEmpty())
        return -1;
    const PortInfo info;
    int select = 0;
    for (qint16 n = 1; n <= highestPort; ++n) {
        const bool exists = found.contains(n);
        if (!exists && n != keep)
            continue;
        if (n == keep)
            select = combo->count();
        combo->addItem(exists ? portEntry(n, info) : missingPortEntry(n), int(n));
    }
    fitPopupToEntries(combo);
    return select;
}

void fitPopupToEntries(QComboBox *combo) {
    QAbstractItemView *view = combo->view();
    view->setMinimumWidth(view->sizeHintForColumn(0) + 2 * view->frameWidth() +
                          view->verticalScrollBar()->sizeHint().width());
}
