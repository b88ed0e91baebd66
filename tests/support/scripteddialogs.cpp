#include "scripteddialogs.h"

int ScriptedDialogs::messageBox(const QString &text, const QString &caption, Icon icon, Buttons buttons) {
    boxes.append({text, caption, icon, buttons});
    if (onBox)
        onBox(int(boxes.size()) - 1);
    if (!answers.isEmpty())
        return answers.takeFirst();
    switch (buttons) {
    case RetryCancel:
        return vbCancel;
    case YesNo:
    case YesNoDefaultNo:
        return vbNo;
    default:
        return vbOK;
    }
}

QString ScriptedDialogs::getOpenFileName(const OpenRequest &request) {
    openRequests.append(request);
    return files.isEmpty() ? QString() : files.takeFirst();
}
