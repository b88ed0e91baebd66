#pragma once

#include <QProgressBar>

// A horizontal progress bar painted as two flat areas in a one-pixel frame: the share done in the
// highlight colour, the rest in the base colour. The window repaints its bar about once a second for a
// whole upload, and a styled bar (gradients, rounded ends, and the picture under its corners painted
// first) costs it about three times as much.
class PlainProgressBar : public QProgressBar {
    Q_OBJECT

public:
    explicit PlainProgressBar(QWidget *parent = nullptr);

    // The width of the filled part inside the frame, in pixels.
    int filledWidth() const;

protected:
    void paintEvent(QPaintEvent *event) override;
};
