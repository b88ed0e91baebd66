#pragma once

#include "downloadhost.h"
#include "scripteddialogs.h"

#include <QTimer>
#include <functional>

// A window stand-in for whole downloads at real timings: Timer1 is a real 200 ms timer whose event
// runs onTimer1 (normally HexDownload::Timer1_Timer), the dialogs are scripted, and the status line,
// bar and load button are only remembered.
class TimerHost : public DownloadHost {
public:
    TimerHost();

    ScriptedDialogs scripted;
    std::function<void()> onTimer1;

    QString label2Caption;
    bool label2Visible = false;
    int progressMax = 0;
    int progressValue = 0;
    bool progressVisible = false;
    bool cmdLoadVisible = false;

    Dialogs &dialogs() override { return scripted; }
    void setLabel2Caption(const QString &caption) override { label2Caption = caption; }
    void setLabel2Visible(bool visible) override { label2Visible = visible; }
    void setProgressBarMax(int max) override { progressMax = max; }
    void setProgressBarValue(int value) override { progressValue = value; }
    void setProgressBarVisible(bool visible) override { progressVisible = visible; }
    void setCmdLoadVisible(bool visible) override { cmdLoadVisible = visible; }
    void setTimer1Enabled(bool enabled) override;

    QTimer Timer1;
};
