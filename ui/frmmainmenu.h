#pragma once

#include "hexfileentry.h"
#include "portmap.h"
#include "recordfile.h"
#include "upload.h"

#include <QElapsedTimer>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

class Dialogs;
class MSComm;
class PictureBox;
class QComboBox;
class QFrame;
class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;
class UploadRecord;

// The program's one window: the port scan, the port panel, the help button and the upload they start.
// It owns the port number; the upload owns the serial control, the reply state and the verdict timer, and
// the window shows what the upload reports as the boxes, the status line and the bar.
class frmMainMenu : public QWidget {
    Q_OBJECT

public:
    static constexpr int FirstScanMs = 500;
    static constexpr int RescanMs = 10000;
    static constexpr qint16 HighestPort = 16;
    // The longest an ending program waits for the upload record's last line.
    static constexpr int RecordWaitOnEndMs = 2000;

    // `dialogs` answers every box and the file dialog; nullptr uses Qt's own, parented to this window.
    explicit frmMainMenu(Dialogs *dialogs = nullptr, QWidget *parent = nullptr);
    ~frmMainMenu() override;

    // The port in use (0 when none).
    qint16 CommPortNumber = 0;

    // The controls, named as the layout names them (also their objectName).
    PictureBox *Picture1;
    QTimer *Timer2;
    QTimer *Timer1; // the upload's verdict timer
    QProgressBar *ProgressBar1;
    QPushButton *cmdLoad;
    QFrame *fraComm;
    QLabel *Label1;
    QComboBox *Combo1;
    QPushButton *cmdOk;
    QPushButton *cmdCancel;
    QPushButton *cmdQuestion;
    QLabel *lblStatus;
    QLabel *Label3;
    QLabel *Label2;
    // Below the panel's buttons: what the port test is doing while a network port connects.
    QLabel *lblPortTest;
    // Under the bar while an upload runs: its stage and figures,
    QLabel *lblFigures;
    // and under them which instrument it goes to ("COM3 \u00B7 rfc2217 lab-ds1:4001").
    QLabel *lblPort;
    MSComm *MSComm1; // the upload's serial control

    // Event handlers.
    void Form_Load();
    void Form_Unload(qint16 &Cancel);
    void Timer2_Timer();
    void cmdLoad_Click();
    void cmdOk_Click();
    void cmdCancel_Click();
    void cmdQuestion_Click();

    // The selected entry of Combo1, or -1 when the text field shows something that is no entry (typed
    // text, an empty list).
    int Combo1ListIndex() const;
    // The entry at index; for -1 the text field's text.
    QString Combo1List(int index) const;

    static QString noPortMessage();
    static QString commErrorText(int number, const QString &description);

    // What ends the program once the operator confirms. The default leaves at once, also from inside a
    // download's wait, once the upload record has its last line; tests put a recorder in its place. The
    // serial port is closed before it runs.
    void setEndAction(std::function<void()> end) { m_end = std::move(end); }
    static void endProcess();

    // SIGINT or SIGTERM (a logout, a shutdown, kill): the program ends without asking, as after a
    // confirmed close, but a running upload is first interrupted: its port closed and its end recorded.
    void endOnSignal(int signalNumber);

    // Hands a document to the desktop in place of the default, which starts the desktop's opener
    // (xdg-open) without waiting for it and says so when it ends unable to open the document. False: no
    // program could open it.
    void setDocumentOpener(std::function<bool(const QString &)> opener) {
        m_openDocument = std::move(opener);
    }
    // The folder taken for the executable's when looking for the help sheet; empty means the real one.
    void setProgramFolder(const QString &folder) { m_programFolder = folder; }
    QString programFolder() const;

    Upload &upload() { return *m_upload; }
    // An upload runs, or its file is being chosen and checked: the upload starts only once the file is.
    bool busy() const;
    HexFileEntry &fileEntry() { return *m_fileEntry; }
    UploadRecord &record() { return *m_record; }
    Dialogs &dialogs() { return *m_dialogs; }

    // The confirmation's text: the question, and while an upload runs, what closing would do to it.
    QString shutdownQuestion() const;

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    void createControls();
    void arrangeLayersAndTabs();
    void describeControls();

    void showMapWarnings(const PortMap::Map &map);
    // A port test that connects first, and what follows it.
    void showPortTest(bool connecting);
    void portTested(const std::optional<Failure> &failure);
    void commError(const Failure &failure);
    // The file for the port just tested: chosen, read and checked, then the upload.
    void chooseFile();
    void answerFileRequest(const HexFileEntry::Request &request);
    void fileChosen(const HexFileEntry::Result &result);
    // The help sheet to the desktop; a box when nothing opens it.
    void openHelpSheet(const QString &path);
    void helpSheetNotOpened(const QString &path, bool noViewer);

    // What the upload reports, as the window shows it.
    void showPhase(Upload::Phase phase);
    void showProgress(const Upload::Progress &progress);
    void answerRequest(const Upload::Request &request);
    void showVerdict(const Upload::Verdict &verdict);
    void showEnd(const Upload::Outcome &outcome);
    // The window as an upload, or a file that never went out, leaves it; the no-file box first.
    void showEnded(bool noFileBox, const QString &noFileText);
    void showRecordProblem(const RecordProblem &why);
    void showFigures();
    void hideFigures();
    // The operator's next step after an upload or the panel: Load, ready for Enter.
    void focusLoad();

    std::unique_ptr<Dialogs> m_ownDialogs;
    Dialogs *m_dialogs;
    Upload *m_upload;
    HexFileEntry *m_fileEntry;
    UploadRecord *m_record;
    std::optional<RecordProblem> m_recordProblem; // to show once the upload has ended
    bool m_showingEnd = false;
    std::function<void()> m_end;
    std::function<bool(const QString &)> m_openDocument;
    QString m_programFolder;
    QStringList m_mapWarningsShown;
    QTimer *m_figuresTimer;
    QElapsedTimer m_sendingClock;
    QElapsedTimer m_figuresShown;
    int m_barLine = 0; // the line the upload is at; the bar shows it at its next paint
    // The close confirmation is open and speaks of the running upload; it is outdated once that ends.
    bool m_closeAskedDuringUpload = false;
    bool m_closeQuestionOutdated = false;
};

// The help button's box when the desktop has no program for the sheet,
QString noViewerText(const QString &sheetPath);
// and when the program it has gave up on it.
QString helpSheetNotOpenedText(const QString &sheetPath);
// The help sheet's full path: the folder, the platform's separator, the sheet's name.
QString helpSheetPath(const QString &programFolder);
// The sheet of an installed program: in the data folder ../share/corvane beside the program's folder.
QString installedHelpSheetPath(const QString &programFolder);
inline const QString HelpSheetName = QStringLiteral("CORVANE HELP SHEET.pdf");
