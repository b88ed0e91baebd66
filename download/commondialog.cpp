/*
 * Stores the file dialog's answer as a full path and a bare name.
 */
#include "commondialog.h"

#include "failure.h"

#include <QFileInfo>

void CommonDialog::ShowOpenAnswered(const QString &chosen) {
    if (chosen.isEmpty()) {
        // Thrown before either property changes, so the previous choice survives.
        if (CancelError)
            throw Failure(cdlCancel, QStringLiteral("Cancel was selected."));
        FileName.clear();
        FileTitle.clear();
        return;
    }
    FileName = chosen;
    FileTitle = QFileInfo(chosen).fileName();
}
