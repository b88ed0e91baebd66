#include "qtdialogs.h"

#include <QApplication>
#include <QClipboard>
#include <QFileDialog>
#include <QFontMetrics>
#include <QGridLayout>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPushButton>
#include <QSpacerItem>

namespace {

// A box whose copy (Ctrl+C, which Qt gives a box on Windows) is the text as it is, without the joiners
// that hold its paths together.
class MessageBox : public QMessageBox {
public:
    using QMessageBox::QMessageBox;

protected:
    void keyPressEvent(QKeyEvent *event) override {
        QMessageBox::keyPressEvent(event);
#if defined(Q_OS_WIN) && QT_CONFIG(clipboard)
        if (event->matches(QKeySequence::Copy)) {
            QClipboard *clipboard = QGuiApplication::clipboard();
            clipboard->setText(clipboard->text().remove(QChar(WordJoiner)));
        }
#endif
    }
};

bool holdsPath(QStringView word) {
    return word.size() > 1 && (word.contains(u'/') || word.contains(u'\\'));
}

} // namespace

QString withUnbreakablePaths(const QString &text) {
    QString out;
    out.reserve(text.size() * 2);
    qsizetype start = 0;
    while (start < text.size()) {
        qsizetype end = start;
        while (end < text.size() && !text.at(end).isSpace())
            ++end;
        const QStringView word = QStringView(text).mid(start, end - start);
        if (holdsPath(word)) {
            for (qsizetype i = 0; i < word.size(); ++i) {
                // Never inside a character that takes two code units.
                if (i > 0 && !word.at(i).isLowSurrogate())
                    out += QChar(WordJoiner);
                out += word.at(i);
            }
        } else {
            out += word;
        }
        while (end < text.size() && text.at(end).isSpace())
            out += text.at(end++);
        start = end;
    }
    return out;
}

QString caseBlindPattern(const QString &pattern) {
    if (pattern.contains(QLatin1Char('[')))
        return pattern;
    QString blind;
    for (const QChar c : pattern) {
        if (c.toLower() != c.toUpper())
            blind += QLatin1Char('[') + c.toLower() + c.toUpper() + QLatin1Char(']');
        else
            blind += c;
    }
    return blind;
}

int captionWidth(const QString &caption) {
    // Title bars use a bold font, often larger than the box's own: leave a fifth more, and the buttons.
    QFont title = QApplication::font();
    title.setBold(true);
    return QFontMetrics(title).horizontalAdvance(caption) * 6 / 5 + TitleBarButtonsWidth;
}

QString fileFilter(const QString &pattern) {
    const QString name = pattern == QLatin1String("*.hex") ? QStringLiteral("Intel HEX files") : pattern;
    return name + QStringLiteral(" (") + pattern + QStringLiteral(") (") + caseBlindPattern(pattern) +
           QLatin1Char(')');
}

QtDialogs::QtDialogs(QWidget *parent, bool nativeFileDialog)
    : m_parent(parent),
      m_nativeFileDialog(nativeFileDialog && !qEnvironmentVariableIntValue("CORVANE_QT_FILE_DIALOG")) {}

int QtDialogs::messageBox(const QString &text, const QString &caption, Icon icon, Buttons buttons) {
    MessageBox box(m_parent);
    box.setWindowTitle(caption);
    box.setTextFormat(Qt::PlainText);
    // The texts carry CR LF line breaks; a lone CR would show as a stray glyph.
    const QString shown = QString(text).replace(QLatin1String("\r\n"), QLatin1String("\n"));
    box.setText(withUnbreakablePaths(shown));
    // A joined path is one word: the box takes the widest word's width as far as the screen allows, so a
    // path breaks only where it is wider than that.
    switch (icon) {
    case Information:
        box.setIcon(QMessageBox::Information);
        break;
    case Warning:
        box.setIcon(QMessageBox::Warning);
        break;
    case Error:
        box.setIcon(QMessageBox::Critical);
        break;
    case Question:
        box.setIcon(QMessageBox::Question);
        break;
    }
    switch (buttons) {
    case OkOnly:
        box.setStandardButtons(QMessageBox::Ok);
        box.setDefaultButton(QMessageBox::Ok);
        box.setEscapeButton(QMessageBox::Ok);
        break;
    case RetryCancel:
        box.setStandardButtons(QMessageBox::Retry | QMessageBox::Cancel);
        box.setDefaultButton(QMessageBox::Retry);
        box.setEscapeButton(QMessageBox::Cancel);
        break;
    case YesNo:
    case YesNoDefaultNo:
        box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
        box.setDefaultButton(buttons == YesNo ? QMessageBox::Yes : QMessageBox::No);
        box.setEscapeButton(QMessageBox::No);
        break;
    }
    // A short text makes a narrow box, and the window manager cuts its caption ("CO...OR"): the box is
    // made as wide as the caption needs, with room for the title bar's buttons.
    if (auto *grid = qobject_cast<QGridLayout *>(box.layout()))
        grid->addItem(new QSpacerItem(captionWidth(caption), 0, QSizePolicy::Minimum, QSizePolicy::Fixed),
                      grid->rowCount(), 0, 1, grid->columnCount());
    m_open << &box;
    box.exec();
    m_open.removeAll(&box);
    QAbstractButton *pressed = box.clickedButton();
    switch (pressed ? box.standardButton(pressed) : QMessageBox::NoButton) {
    case QMessageBox::Ok:
        return vbOK;
    case QMessageBox::Retry:
        return vbRetry;
    case QMessageBox::Yes:
        return vbYes;
    case QMessageBox::No:
        return vbNo;
    default:
        return vbCancel;
    }
}

void QtDialogs::closeBox(const QString &caption) {
    for (auto it = m_open.crbegin(); it != m_open.crend(); ++it) {
        if (*it && (*it)->windowTitle() == caption && (*it)->isVisible()) {
            (*it)->done(QDialog::Rejected);
            return;
        }
    }
}

QString QtDialogs::getOpenFileName(const OpenRequest &request) {
    QFileDialog dialog(m_parent, request.title);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
    if (!m_nativeFileDialog)
        dialog.setOption(QFileDialog::DontUseNativeDialog);
    // A pattern in the name field, such as "*.hex", also limits what the list shows, whatever the case of
    // the names: GTK's dialog matches patterns case-sensitively, so "FIRMWARE.HEX" needs "*.[hH][eE][xX]".
    // The operator reads the plain pattern: the case-blind one is hidden as the filter's details.
    if (request.fileName.contains(QLatin1Char('*')) || request.fileName.contains(QLatin1Char('?'))) {
        dialog.setOption(QFileDialog::HideNameFilterDetails);
        dialog.setNameFilter(fileFilter(request.fileName));
    }
    if (!request.folder.isEmpty())
        dialog.setDirectory(request.folder);
    dialog.selectFile(request.fileName);
    if (dialog.exec() != QDialog::Accepted)
        return QString();
    return dialog.selectedFiles().value(0);
}
