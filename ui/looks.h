#pragma once

#include <QColor>
#include <QCursor>
#include <QIcon>
#include <QPixmap>
#include <QString>

class QFrame;
class QPushButton;

// The window's pictures and the look of its enhanced buttons and panel. The pictures are resources of
// the program; where one is missing the window still works, with a plain colour or the system's hand.
namespace Looks {

inline const QString IconResource = QStringLiteral(":/corvane/icon.png");
inline const QString BackgroundResource = QStringLiteral(":/corvane/background.jpg");
inline const QString HandResource = QStringLiteral(":/corvane/hand.png");

// Behind the title when the background picture is missing: dark enough for white captions.
inline const QColor PlainBackground(28, 52, 96);

inline const QColor ButtonDeep(15, 69, 255);
inline const QColor ButtonLight(85, 85, 255);
// The stored light blue, as the panel's rim: white text on it would read at 2.2:1 only.
inline const QColor PanelRim(121, 179, 255);
// The panel's face: a deeper blue of the same family, on which its white text reads at 6.6:1.
inline const QColor PanelFace(32, 86, 196);

// The contrast ratio of two colours as WCAG 2 defines it, from 1 to 21.
double contrastRatio(const QColor &a, const QColor &b);

QIcon windowIcon();
QPixmap backgroundPicture();
QCursor handCursor();

// A push button dressed as the enhanced button: blue gradient face, white caption.
void styleEnhancedButton(QPushButton *button);
// A frame dressed as the enhanced button's panel: a blue face in a light blue and white rim.
void stylePanel(QFrame *panel);

} // namespace Looks
