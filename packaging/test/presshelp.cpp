// Preloaded (LD_PRELOAD) into an unpacked, unchanged corvane started offscreen. Once the window is up
// it presses the help button the way an operator would. Where the program hands the sheet to the
// desktop, this library takes the call in the desktop's place and prints the path; where the program
// shows a box instead, it prints the box. Either way the process then ends. The program itself
// carries no switch for this.
//
// Output: "opened PATH", or "box CAPTION: TEXT", or "nothing: REASON".
#include <QAbstractButton>
#include <QApplication>
#include <QDesktopServices>
#include <QMessageBox>
#include <QTimer>
#include <QUrl>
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
    if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget()))
        report(QStringLiteral("box %1: %2").arg(box->windowTitle(), box->text()), 0);
    QTimer::singleShot(50, watchForBox);
}

void pressHelpWhenShown() {
    QTimer::singleShot(0, [] {
        for (QWidget *top : QApplication::topLevelWidgets()) {
            if (auto *button = top->findChild<QAbstractButton *>(QStringLiteral("cmdQuestion"))) {
                watchForBox();
                button->click();
                report(QStringLiteral("nothing: the help button did nothing"), 1);
            }
        }
        report(QStringLiteral("nothing: no help button"), 1);
    });
    QTimer::singleShot(20000, [] { report(QStringLiteral("nothing: timed out"), 1); });
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(pressHelpWhenShown)

// Takes the place of Qt's own: the program's call reaches this one first. With PRESS_HELP_NO_VIEWER set
// it answers as a desktop without a PDF viewer does, and the program's box is reported.
bool QDesktopServices::openUrl(const QUrl &url) {
    if (qEnvironmentVariableIsSet("PRESS_HELP_NO_VIEWER"))
        return false;
    report(QStringLiteral("opened ") + url.toLocalFile(), 0);
}
