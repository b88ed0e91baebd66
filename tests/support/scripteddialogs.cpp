/*
 * Replaces real dialogs with prepared answers and logs each request. messageBox() records the box,
 * marks it open and runs onBox, where a test may call holdOpen() to let events run. A closeBox()
 * meanwhile marks the box closed, which ends the hold and decides the result.
 */
#include "scripteddialogs.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

int ScriptedDialogs::messageBox(const QString &text, const QString &caption, Icon icon, Buttons buttons) {
    boxes.append({text, caption, icon, buttons});
    const int index = int(boxes.size()) - 1;
    m_open << index;
    if (onBox)
        onBox(index);
    m_open.removeAll(index);
    // Closed by the program: no answer is used up.
    if (closed.contains(index))
        return vbCancel;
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

void ScriptedDialogs::closeBox(const QString &caption) {
    // Goes from the innermost box outward and closes one per call: of two open boxes with the same
    // caption, the newer goes first.
    for (auto it = m_open.crbegin(); it != m_open.crend(); ++it) {
        if (boxes[*it].caption == caption && !closed.contains(*it)) {
            closed.insert(*it);
            return;
        }
    }
}

bool ScriptedDialogs::holdOpen(int index, int ms) {
    QElapsedTimer clock;
    clock.start();
    QEventLoop loop;
    QTimer look;
    look.setInterval(5);
    QObject::connect(&look, &QTimer::timeout, &loop, [&] {
        if (closed.contains(index) || clock.elapsed() >= ms)
            loop.quit();
    });
    look.start();
    loop.exec();
    return closed.contains(index);
}
