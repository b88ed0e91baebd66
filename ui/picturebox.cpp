#include "picturebox.h"

#include <QPainter>

PictureBox::PictureBox(QWidget *parent) : QFrame(parent), m_backColor(palette().color(QPalette::Window)) {
    setFrameStyle(QFrame::Box | QFrame::Plain);
    setLineWidth(BorderWidth);
}

void PictureBox::setPicture(const QPixmap &picture) {
    m_picture = picture;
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
            painter.setClipRect(contentsRect());
            painter.drawPixmap(contentsRect().topLeft(), m_picture);
        }
    }
    QFrame::paintEvent(event);
}
