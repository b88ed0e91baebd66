// corvane ports: the COM numbers that exist now, their devices, and where the map comes from; with
// --check, whether each network port answers.

#include "commandline.h"
#include "comportexists.h"
#include "deviceaccess.h"
#include "lineaddress.h"
#include "portinfo.h"
#include "portmap.h"
#include "printable.h"
#include "report.h"
#include "terminalcommands.h"
#include "upload.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QStringList>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

QString what(const PortInfo::Details &details, const QString &path) {
    QStringList parts;
    // The device's own name where the map names it otherwise (a link, a pseudo-terminal).
    if (path != QStringLiteral("/dev/") + details.name)
        parts << details.name;
    if (!details.manufacturer.isEmpty())
        parts << details.manufacturer;
    if (!details.product.isEmpty() && details.product != details.manufacturer)
        parts << details.product;
    if (!details.serialNumber.isEmpty())
        parts << QStringLiteral("S/N ") + details.serialNumber;
    return parts.join(QStringLiteral(" \u00B7 "));
}

QString networkKind(const LineAddress &address) {
    return address.kind == LineAddress::Kind::Rfc2217 ? QStringLiteral("network port (RFC 2217)")
                                                      : QStringLiteral("network port (raw TCP)");
}

// The port test of every network port at once, as the window's OK makes it: connected (and for RFC 2217
// the line set) and closed again. The ports that do not answer, and why.
QMap<int, Failure> checkNetworkPorts(const QList<int> &numbers) {
    QMap<int, Failure> failures;
    std::vector<std::unique_ptr<Upload>> tests;
    int waiting = 0;
    QEventLoop loop;
    for (const int n : numbers) {
        tests.push_back(std::make_unique<Upload>());
        Upload *test = tests.back().get();
        QObject::connect(test, &Upload::portTested, &loop, [&, n](const std::optional<Failure> &failure) {
            if (failure)
                failures.insert(n, *failure);
            if (--waiting == 0)
                loop.quit();
        });
        try {
            if (!test->testPort(Port::com(qint16(n))))
                ++waiting;
        } catch (const Failure &failure) {
            failures.insert(n, failure);
        }
    }
    // Each test ends within its own deadlines (5 s to connect, 3 s to set the line).
    if (waiting > 0)
        loop.exec();
    return failures;
}

} // namespace

int runPorts(const CommandLine &line) {
    const PortMap::Map map = PortMap::read();
    const PortMap::Origin &origin = map.origin;
    QString from;
    switch (origin.source) {
    case PortMap::Source::Environment:
        from = origin.where + QStringLiteral(" (environment)");
        break;
    case PortMap::Source::SettingsFile:
        from = origin.where;
        break;
    case PortMap::Source::BuiltIn:
        from = QStringLiteral("built-in table");
        break;
    }
    QString text = QStringLiteral("Port map: ") + from + QLatin1Char('\n');
    for (const PortMap::Problem &warning : map.warnings)
        std::fprintf(stderr, "corvane: port map: %s\n", qPrintable(Printable::shown(warning.text())));
    if (map.error) {
        std::fputs(text.toLocal8Bit().constData(), stdout);
        std::fprintf(stderr, "corvane: the port map cannot be used: %s.\n",
                     qPrintable(Printable::shown(map.error->text())));
        return 3;
    }

    const QMap<int, QString> &table = map.table;
    const PortInfo info;
    QList<int> network;
    for (auto it = table.cbegin(); it != table.cend(); ++it) {
        if (it.key() >= 1 && it.key() <= 32767 && LineAddress::parse(it.value()).isNetwork())
            network << it.key();
    }
    const QMap<int, Failure> failures = line.check ? checkNetworkPorts(network) : QMap<int, Failure>();
    QList<QStringList> rows;
    QMap<int, QString> refused;
    for (auto it = table.cbegin(); it != table.cend(); ++it) {
        if (it.key() < 1 || it.key() > 32767)
            continue;
        const DeviceProbe probe = probeComPort(qint16(it.key()));
        if (probe == DeviceProbe::Refused) {
            refused.insert(it.key(), it.value());
            // What the device is helps to tell which adapter it is; the refusal comes last, as a check's.
            const QString says = what(info.details(it.value()), it.value());
            rows << QStringList{QStringLiteral("COM%1").arg(it.key()), it.value(),
                                says.isEmpty() ? QStringLiteral("no permission")
                                               : says + QStringLiteral(", no permission")};
        }
        if (probe != DeviceProbe::Opens)
            continue;
        const LineAddress address = LineAddress::parse(it.value());
        QString says =
            address.isNetwork() ? networkKind(address) : what(info.details(it.value()), it.value());
        if (line.check && address.isNetwork())
            says += failures.contains(it.key())
                        ? QStringLiteral(", does not answer: ") + failures.find(it.key())->withNumber()
                        : QStringLiteral(", answers");
        rows << QStringList{QStringLiteral("COM%1").arg(it.key()), it.value(), says};
    }
    if (rows.isEmpty()) {
        text += QStringLiteral("No COM port found.\n");
    } else {
        qsizetype portWidth = 0;
        qsizetype deviceWidth = 0;
        for (const QStringList &row : std::as_const(rows)) {
            portWidth = std::max(portWidth, row[0].size());
            deviceWidth = std::max(deviceWidth, row[1].size());
        }
        for (const QStringList &row : std::as_const(rows)) {
            QString entry = row[0].leftJustified(portWidth) + QStringLiteral("  ");
            entry +=
                row[2].isEmpty() ? row[1] : row[1].leftJustified(deviceWidth) + QStringLiteral("  ") + row[2];
            text += Printable::shown(entry) + QLatin1Char('\n');
        }
    }
    std::fputs(text.toLocal8Bit().constData(), stdout);
    // Listed, and why: the cable is fine, the permission is missing.
    if (!refused.isEmpty())
        std::fprintf(stderr, "corvane: %s\n",
                     qPrintable(Printable::shown(DeviceAccess::refusedAdvice(refused, QStringLiteral(" ")))));
    // What to do about each port that does not answer, as the window says it after its box.
    for (auto it = failures.cbegin(); it != failures.cend(); ++it) {
        if (!it->advice().isEmpty())
            std::fprintf(stderr, "corvane: COM%d: %s\n", it.key(),
                         qPrintable(Printable::shown(it->advice())));
    }
    // As for an upload: a port that could not be opened.
    return failures.isEmpty() ? 0 : 3;
}
