#pragma once

#include "commondialog.h"

#include <QString>

// Modal boxes and the file-open dialog, as the window shows them. The window owns the real
// implementation (Qt's dialogs); tests answer them from a script.
class Dialogs {
public:
    enum Icon { Information, Warning, Error, Question };
    // YesNo has Yes as the default button, YesNoDefaultNo has No.
    enum Buttons { OkOnly, RetryCancel, YesNo, YesNoDefaultNo };
    // Button numbers as the program uses them.
    enum Answer { vbOK = 1, vbCancel = 2, vbRetry = 4, vbYes = 6, vbNo = 7 };

    using OpenRequest = FileDialogRequest;

    virtual ~Dialogs() = default;

    // Shows a modal box and returns the button pressed (vbCancel when the box is closed otherwise).
    virtual int messageBox(const QString &text, const QString &caption, Icon icon, Buttons buttons) = 0;

    // Closes the open box with this caption, innermost first, as if the operator had closed it otherwise
    // (its messageBox returns vbCancel): what it asks is no longer so. Nothing when none is open.
    virtual void closeBox(const QString &caption) = 0;

    // Shows the modal file-open dialog. Returns the chosen file's full path, or an empty text when the
    // operator cancels.
    virtual QString getOpenFileName(const OpenRequest &request) = 0;
};
