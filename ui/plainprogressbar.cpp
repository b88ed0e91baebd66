/*
 * Paints a flat progress bar whose filled width is worked out afresh from range, value and widget
 * width at each paint. The frame and the two fills together must cover the whole widget, as the
 * opaque attribute promises.
 */
#include "plainprogressbar.h"

#include <QPainter>
#include <algorithm>

PlainProgressBar::PlainProgressBar(QWidget *parent) : QProgressBar(parent) {
    // Every pixel is its own: nothing under it needs painting first.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

int PlainProgressBar::filledWidth() const {
    // 64 bits, as the span of two ints can overflow an int.
    const qint64 span = qint64(maximum()) - minimum();
    const int inside = std::max(0, width() - 2);
    if (span <= 0)
        return 0;
    const qint64 done = std::clamp<qint64>(qint64(value()) - minimum(), 0, span);
    // Multiplied before dividing: 50 of 200 in 98 pixels gives 24, not 0.
    return int(done * inside / span);
}

void PlainProgressBar::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    const QRect inside = rect().adjusted(1, 1, -1, -1);
    const int filled = filledWidth();
    painter.setPen(palette().color(QPalette::Mid));
    painter.drawRect(rect().adjusted(0, 0, -1, -1));
    painter.fillRect(
        QRect(inside.left(), inside.top(), filled, inside.height()),
        palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::Highlight));
    painter.fillRect(QRect(inside.left() + filled, inside.top(), inside.width() - filled, inside.height()),
                     palette().color(QPalette::Base));
}
