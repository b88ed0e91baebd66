#pragma once

#include "dialogs.h"

#include <QList>
#include <QSet>
#include <QStringList>
#include <functional>

// Answers the program's dialogs from a script and records what was asked.
class ScriptedDialogs : public Dialogs {
public:
    struct Box {
        QString text;
        QString caption;
        Icon icon;
        Buttons buttons;
    };

    // Answers for message boxes, in order; vbOK (or vbCancel for Retry/Cancel) once they run out.
    QList<int> answers;
    // Files to choose in the open dialog, in order; an empty entry (or none left) is Cancel.
    QStringList files;
    // Runs before each box is answered, with the box's index: lets a test act "while the box is open".
    std::function<void(int)> onBox;

    QList<Box> boxes;
    QList<OpenRequest> openRequests;

    // Boxes the program closed itself (closeBox), by index.
    QSet<int> closed;

    int messageBox(const QString &text, const QString &caption, Icon icon, Buttons buttons) override;
    void closeBox(const QString &caption) override;
    QString getOpenFileName(const OpenRequest &request) override;

    // For onBox: keeps box `index` open for up to `ms`, the event loop running, or until the program
    // closes it; true when it did.
    bool holdOpen(int index, int ms);

private:
    QList<int> m_open; // indices of the boxes open now, innermost last
};
