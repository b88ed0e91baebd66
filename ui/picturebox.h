#pragma once

#include <QFrame>
#include <QPixmap>

// A picture area with a single-line border: draws its picture from the top-left corner of its inside,
// unscaled, over a plain colour. Places of the controls it holds are measured from that inside corner.
class PictureBox : public QFrame {
    Q_OBJECT

public:
    static constexpr int BorderWidth = 1;

    explicit PictureBox(QWidget *parent = nullptr);

    void setPicture(const QPixmap &picture);
    const QPixmap &picture() const { return m_picture; }
    void setBackColor(const QColor &color);

    // Inside corner -> this widget's coordinates.
    static QPoint insideOrigin() { return {BorderWidth, BorderWidth}; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QPixmap m_picture;
    QColor m_backColor;
};
