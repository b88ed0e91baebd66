/*
 * Runs the file dialog through m_dialogs, offering the current FileName, and stores the answer.
 */
#include "dialogs.h"

#include "failure.h"

#include <QFileInfo>

void CommonDialog::ShowOpen() {
    const QString chosen = m_dialogs.getOpenFileName({FileName, DialogTitle});
    if (chosen.isEmpty()) {
        // Throwing here leaves FileName and FileTitle as they were.
        if (CancelError)
            throw Failure(cdlCancel, QStringLiteral("Cancel was selected."));
        FileName.clear();
        FileTitle.clear();
        return;
    }
    FileName = chosen;
    FileTitle = QFileInfo(chosen).fileName();
}
