#include "portlist.h"

#include "lineaddress.h"
#include "linefactory.h"
#include "portinfo.h"
#include "portmap.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QList>
#include <QScreen>
#include <QScrollBar>
#include <algorithm>
#include <limits>

QString portEntry(qint16 n, const PortInfo &info) {
    return portEntry(n, PortMap::address(n), info);
}

QString portEntry(qint16 n, const QString &mapped, const PortInfo &info) {
    // A device server's port says where it is ("COM7  rfc2217 lab-ds1:4001"), on every platform.
    const LineAddress address = LineAddress::parse(mapped);
    if (address.isNetwork())
        return QStringLiteral("COM%1  ").arg(n) + address.describe();
#ifdef Q_OS_WIN
    Q_UNUSED(info);
    return QStringLiteral("COM%1").arg(n);
#else
    return QStringLiteral("COM%1  ").arg(n) + info.describe(mapped);
#endif
}

QString missingPortEntry(qint16 n) {
    return QStringLiteral("COM%1  (not found)").arg(n);
}

int fillPortList(QComboBox *combo, qint16 highestPort, qint16 keep, QMap<int, QString> *refused) {
    return fillPortList(combo, highestPort, keep, PortMap::read().table, refused);
}

int fillPortList(QComboBox *combo, qint16 highestPort, qint16 keep, const QMap<int, QString> &map,
                 QMap<int, QString> *refused) {
    // An idle window rescans every 10 s: an empty list is left alone rather than reset for nothing.
    if (combo->count() > 0)
        combo->clear();
    if (!combo->currentText().isEmpty())
        combo->clearEditText();
    // The map as read once for the scan: only the numbers it names are looked at.
    QList<qint16> found;
    for (auto it = map.cbegin(); it != map.cend() && it.key() <= highestPort; ++it) {
        if (it.key() < 1)
            continue;
        const DeviceProbe probe = LineFactory::probe(LineAddress::parse(it.value()));
        if (probe == DeviceProbe::Opens)
            found << qint16(it.key());
        else if (probe == DeviceProbe::Refused && refused)
            refused->insert(it.key(), it.value());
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
        combo->addItem(exists ? portEntry(n, map.value(n), info) : missingPortEntry(n), int(n));
    }
    fitPopupToEntries(combo);
    return select;
}

void fitPopupToEntries(QComboBox *combo) {
    QAbstractItemView *view = combo->view();
    // Wider than the screen it cannot be: an entry then gives way in its middle, its COM number and kind
    // of port at the start still there.
    view->setTextElideMode(Qt::ElideMiddle);
    const QScreen *screen = combo->screen();
    const int most = screen ? screen->availableGeometry().width() : std::numeric_limits<int>::max();
    view->setMinimumWidth(std::min(most, view->sizeHintForColumn(0) + 2 * view->frameWidth() +
                                             view->verticalScrollBar()->sizeHint().width()));
}
