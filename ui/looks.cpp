/*
 * Loads the window's pictures from the program's resources and dresses buttons and panel with
 * style sheets. A missing resource gives an empty icon, a null pixmap or the system's pointing
 * hand. The contrast ratio is worked out from two colours alone and touches no widget.
 */
#include "looks.h"

#include <QFile>
#include <QFrame>
#include <QPushButton>
#include <algorithm>
#include <cmath>

namespace Looks {

namespace {

double relativeLuminance(const QColor &c) {
    const auto channel = [](double v) {
        return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

} // namespace

double contrastRatio(const QColor &a, const QColor &b) {
    const double la = relativeLuminance(a);
    const double lb = relativeLuminance(b);
    // The lighter colour goes on top, so the order of the arguments does not matter: white and
    // black give 1.05 / 0.05 = 21.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QIcon windowIcon() {
    return QFile::exists(IconResource) ? QIcon(IconResource) : QIcon();
}

QPixmap backgroundPicture() {
    return QPixmap(BackgroundResource);
}

QCursor handCursor() {
    const QPixmap hand(HandResource);
    if (hand.isNull())
        return QCursor(Qt::PointingHandCursor);
    // The hot spot is the tip of the index finger: column 11 of the top row.
    return QCursor(hand, 11, 0);
}

// Of rules that match equally well the later one wins: a focused button keeps its pale rim under
// the pointer.
void styleEnhancedButton(QPushButton *button) {
    // Padding 0: the captions were sized for the whole face (the "?" fills its square button).
    button->setStyleSheet(QStringLiteral(
        "QPushButton { color: white; border: 2px solid rgb(15, 69, 255); border-radius: 6px; padding: 0px;"
        "  background: qlineargradient(x1: 0, y1: 0, x2: 0, y2: 1, stop: 0 rgb(85, 85, 255),"
        "  stop: 1 rgb(15, 69, 255)); }"
        "QPushButton:hover { border-color: white;"
        "  background: qlineargradient(x1: 0, y1: 0, x2: 0, y2: 1, stop: 0 rgb(120, 120, 255),"
        "  stop: 1 rgb(85, 85, 255)); }"
        "QPushButton:pressed { background: rgb(15, 69, 255); }"
        "QPushButton:focus { border-color: rgb(200, 220, 255); }"
        "QPushButton:disabled { color: rgb(200, 205, 230); border-color: rgb(110, 120, 170);"
        "  background: rgb(120, 130, 185); }"));
}

void stylePanel(QFrame *panel) {
    panel->setFrameShape(QFrame::NoFrame);
    // The object name must be set before this call; selecting by it keeps the rim off the panel's
    // child widgets.
    panel->setStyleSheet(
        QStringLiteral("#%1 { background: rgb(32, 86, 196); border: 3px solid rgb(121, 179, 255);"
                       " border-radius: 8px; }")
            .arg(panel->objectName()));
}

} // namespace Looks
