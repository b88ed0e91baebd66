#pragma once

#include <QString>

class Dialogs;

// What the download drives on the window: the status line (Label2), the progress bar (ProgressBar1),
// the load button (cmdLoad), the verdict timer (Timer1) and the dialogs.
class DownloadHost {
public:
    virtual ~DownloadHost() = default;

    virtual Dialogs &dialogs() = 0;

    virtual void setLabel2Caption(const QString &caption) = 0;
    virtual void setLabel2Visible(bool visible) = 0;
    virtual void setProgressBarMax(int max) = 0;
    virtual void setProgressBarValue(int value) = 0;
    virtual void setProgressBarVisible(bool visible) = 0;
    virtual void setCmdLoadVisible(bool visible) = 0;
    virtual void setTimer1Enabled(bool enabled) = 0;
};
