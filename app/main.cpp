#include <QApplication>
#include <QWidget>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Corvane"));
    QApplication::setApplicationVersion(QStringLiteral("1.00"));
    QWidget window;
    window.setWindowTitle(QStringLiteral("Corvane (v1.5)"));
    window.show();
    return QApplication::exec();
}
