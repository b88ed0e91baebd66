/*
 * Turns settings text into checked line parameters and derives the wire time of one character from
 * them. parse() throws at the first bad field, so no partly read settings get out; handshaking
 * keeps its default, as the text has no field for it.
 */
#include "linesettings.h"

#include "failure.h"

#include <QStringList>
#include <cmath>

LineSettings LineSettings::parse(const QString &settings) {
    const auto bad = [&settings] {
        return Failure(
            Failure::InvalidPropertyValue,
            QStringLiteral("Invalid line settings \"%1\": expected baud,parity,data bits,stop bits, "
                           "for example 9600,N,8,1.")
                .arg(settings));
    };
    const QStringList parts = settings.split(QLatin1Char(','));
    if (parts.size() != 4)
        throw bad();
    bool ok = false;
    LineSettings ls;
    ls.baud = parts[0].trimmed().toInt(&ok);
    if (!ok || ls.baud <= 0)
        throw bad();
    const QString parity = parts[1].trimmed().toUpper();
    // The size test is needed because contains() would also accept an empty field or "NE".
    if (parity.size() != 1 || !QStringLiteral("NEOMS").contains(parity))
        throw bad();
    ls.parity = parity.at(0).toLatin1();
    ls.dataBits = parts[2].trimmed().toInt(&ok);
    if (!ok || ls.dataBits < 5 || ls.dataBits > 8)
        throw bad();
    const QString stop = parts[3].trimmed();
    if (stop == QLatin1String("1"))
        ls.stopBits = 1;
    else if (stop == QLatin1String("1.5"))
        ls.stopBits = 3;
    else if (stop == QLatin1String("2"))
        ls.stopBits = 2;
    else
        throw bad();
    return ls;
}

double LineSettings::bitsPerCharacter() const {
    const double stop = stopBits == 3 ? 1.5 : double(stopBits);
    return 1.0 + dataBits + (parity == 'N' ? 0 : 1) + stop;
}

qint64 LineSettings::characterTimeNs() const {
    // Rounded up, so the time is not understated: 9600,N,8,1 has 10 bits, giving 1041667 ns. Needs
    // a nonzero baud, which parse() ensures.
    return qint64(std::ceil(bitsPerCharacter() * 1e9 / double(baud)));
}
