/*
 * Registers substitute families with QFont, tried in list order when the requested one is missing.
 */
#include "fonts.h"

#include <QFont>
#include <QStringList>

void installFontSubstitutions() {
    const QStringList linuxFonts{QStringLiteral("Liberation Sans"), QStringLiteral("DejaVu Sans")};
    QFont::insertSubstitutions(QStringLiteral("MS Sans Serif"), linuxFonts);
    QFont::insertSubstitutions(QStringLiteral("Arial"), linuxFonts);
}
