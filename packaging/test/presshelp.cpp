// Preloaded (LD_PRELOAD) into an unpacked, unchanged corvane started offscreen. Once the window is up
// it presses the help button the way an operator would. Where the program hands the sheet to the
// desktop, the test's own xdg-open (first on PATH) writes what it was given to the file named by
// PRESS_HELP_OPENED, and this library prints it; where the program shows a box instead, it prints the
// box. Either way the process then ends. The program itself carries no switch for this.
//
// Output: "opened PATH", or "box CAPTION: TEXT", or "nothing: REASON".
#include <QAbstractButton>
#include <QApplication>
#include <QFile>
#include <QMessageBox>
#include <QTimer>
#include <cstdio>
#include <cstdlib>

namespace {

[[noreturn]] void report(const QString &line, int status) {
    std::printf("%s\n", qPrintable(line));
    std::fflush(stdout);
    // At once: the window would otherwise ask whether to shut down.
    std::_Exit(status);
}

void watchForBox() {
    // A box lays its paths out with word joiners between their characters: shown as the text it is.
    if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget()))
        report(QStringLiteral("box %1: %2").arg(box->windowTitle(), box->text().remove(QChar(0x2060))), 0);
    QFile opened(qEnvironmentVariable("PRESS_HELP_OPENED"));
    if (opened.size() > 0 && opened.open(QIODevice::ReadOnly))
        report(QString::fromLocal8Bit(opened.readAll()).trimmed(), 0);
    QTimer::singleShot(50, watchForBox);
}

void pressHelpWhenShown() {
    QTimer::singleShot(0, [] {
        for (QWidget *top : QApplication::topLevelWidgets()) {
            if (auto *button = top->findChild<QAbstractButton *>(QStringLiteral("cmdQuestion"))) {
                // A box comes inside the press; the desktop's opener ends later, beside the window.
                watchForBox();
                button->click();
                return;
            }
        }
        report(QStringLiteral("nothing: no help button"), 1);
    });
    QTimer::singleShot(20000, [] { report(QStringLiteral("nothing: timed out"), 1); });
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(pressHelpWhenShown)
