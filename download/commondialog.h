#pragma once

#include <QString>

// What the file-open dialog is opened with: both fronts' file entry asks for it, the window shows it.
struct FileDialogRequest {
    QString fileName; // text in the file-name field when the dialog opens
    QString title;    // the dialog's caption
    QString folder;   // where it opens; empty for the dialog's own choice
};

// The file-open dialog as the upload drives it: properties set before ShowOpen, results read after.
// The dialog itself is the host's to show; the upload asks for it and takes the answer.
class CommonDialog {
public:
    // The failure raised by ShowOpen when the operator cancels and CancelError is set.
    static constexpr int cdlCancel = 32755;

    bool CancelError = false;
    QString FileName;
    QString DialogTitle;
    QString FileTitle;

    // What ShowOpen returned: the chosen file's full path, or an empty text when the operator cancelled
    // (a failure when CancelError is set). FileName then holds the path, FileTitle the name alone.
    void ShowOpenAnswered(const QString &chosen);
};
