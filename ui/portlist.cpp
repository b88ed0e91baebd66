#include "portlist.h"

#include "comportexists.h"
#include "portinfo.h"
#include "portmap.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QScrollBar>

QString portEntry(qint16 n, const PortInfo &info) {
#ifdef Q_OS_WIN
    Q_UNUSED(info);
    return QStringLiteral("COM%1").arg(n);
#else
    return QStringLiteral("COM%1  ").arg(n) + info.describe(PortMap::devicePath(n));
#endif
}

int fillPortList(QComboBox *combo, qint16 highestPort, qint16 keep) {
    combo->clear();
    combo->clearEditText();
    const PortInfo info;
    int select = 0;
    for (qint16 n = 1; n <= highestPort; ++n) {
        if (ComPortExists(n)) {
            if (n == keep)
                select = combo->count();
            combo->addItem(portEntry(n, info), int(n));
        }
    }
    fitPopupToEntries(combo);
    return combo->count() == 0 ? -1 : select;
}

void fitPopupToEntries(QComboBox *combo) {
    QAbstractItemView *view = combo->view();
    view->setMinimumWidth(view->sizeHintForColumn(0) + 2 * view->frameWidth() +
                          view->verticalScrollBar()->sizeHint().width());
}
