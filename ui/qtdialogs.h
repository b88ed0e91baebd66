#pragma once

#include "dialogs.h"

#include <QList>
#include <QPointer>
#include <QString>

class QMessageBox;
class QWidget;

// The program's boxes and its file-open dialog, as Qt shows them. As on the platform the layout was
// made for, the first button of a set is the default one (Yes of Yes/No, Retry of Retry/Cancel).
class QtDialogs : public Dialogs {
public:
    // Native file dialogs (GTK, portals) cannot be driven by tests or scripts: `nativeFileDialog` false,
    // or CORVANE_QT_FILE_DIALOG=1 in the environment, keeps Qt's own.
    explicit QtDialogs(QWidget *parent = nullptr, bool nativeFileDialog = true);

    int messageBox(const QString &text, const QString &caption, Icon icon, Buttons buttons) override;
    void closeBox(const QString &caption) override;
    QString getOpenFileName(const OpenRequest &request) override;

    bool usesNativeFileDialog() const { return m_nativeFileDialog; }

private:
    QWidget *m_parent;
    bool m_nativeFileDialog;
    QList<QPointer<QMessageBox>> m_open; // innermost last
};

// The text as a box lays it out: a word joiner between the characters of every word that holds a path
// (a "/" or a backslash), so that a line breaks at the blanks and never inside a path or after "(/".
QString withUnbreakablePaths(const QString &text);
// The character put between them.
inline constexpr char16_t WordJoiner = 0x2060;

// The pattern with every letter matched in either case ("*.hex" gives "*.[hH][eE][xX]"), for file
// dialogs that match patterns case-sensitively. A pattern that already has brackets is left as it is.
QString caseBlindPattern(const QString &pattern);

// The file dialog's filter for a pattern in the name field: "Intel HEX files (*.hex)" as the operator reads
// it, for "*.hex", with the case-blind pattern after it as the filter's hidden details.
QString fileFilter(const QString &pattern);

// Room for the title bar's icon and buttons beside a box's caption.
inline constexpr int TitleBarButtonsWidth = 120;
// The least width a box needs so that its caption is not cut.
int captionWidth(const QString &caption);
