#include "picturebox.h"

#include <QPaintEvent>
#include <QPainter>

PictureBox::PictureBox(QWidget *parent) : QFrame(parent), m_backColor(palette().color(QPalette::Window)) {
    setFrameStyle(QFrame::Box | QFrame::Plain);
    setLineWidth(BorderWidth);
}

void PictureBox::setPicture(const QPixmap &picture) {
    // Kept in the format the screen paints without converting: a progress bar moving over the picture
    // repaints part of it a few times a second for a whole upload.
    m_picture = picture.isNull()
                    ? picture
                    : QPixmap::fromImage(picture.toImage().convertToFormat(QImage::Format_RGB32));
    update();
}

void PictureBox::setBackColor(const QColor &color) {
    m_backColor = color;
    update();
}

void PictureBox::paintEvent(QPaintEvent *event) {
    {
        QPainter painter(this);
        painter.fillRect(contentsRect(), m_backColor);
        if (!m_picture.isNull()) {
            // Only the part asked for.
            const QRect area =
                event->rect() & contentsRect() & QRect(contentsRect().topLeft(), m_picture.size());
            if (!area.isEmpty())
                painter.drawPixmap(area, m_picture, area.translated(-contentsRect().topLeft()));
        }
    }
    QFrame::paintEvent(event);
}
