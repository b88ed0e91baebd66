#include "frmmainmenu.h"

#include "deviceaccess.h"
#include "failure.h"
#include "figureline.h"
#include "lastfolder.h"
#include "lineaddress.h"
#include "looks.h"
#include "mscomm.h"
#include "picturebox.h"
#include "placement.h"
#include "plainprogressbar.h"
#include "portlist.h"
#include "portmap.h"
#include "portnumber.h"
#include "qtdialogs.h"
#include "reasons.h"
#include "twips.h"
#include "uploadrecord.h"

#include <QAbstractItemView>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QTimer>
#include <QUrl>
#include <cstdio>
#include <cstdlib>

namespace {

const QString crlf = QStringLiteral("\r\n");
// The bar and the figures are painted together, once a second at the latest: the line numbers come
// faster than anyone reads them, and each paint redraws the picture under them.
constexpr int FiguresRefreshMs = 1000;
// The upload refills the line about this often (its refill at 9600 baud, 8N1): a paint waits for the
// turn that refills it anyway, unless the next such turn would come after the second is up.
constexpr int LineRefillMs = Upload::RefillChunk * 1000 / 960;

QFont layoutFont(const char *family, qreal points, bool bold) {
    QFont font(QString::fromLatin1(family));
    font.setPointSizeF(points);
    font.setBold(bold);
    return font;
}

QFont msSansSerif(qreal points, bool bold = false) {
    return layoutFont("MS Sans Serif", points, bold);
}

QFont arialBold(qreal points) {
    return layoutFont("Arial", points, true);
}

// Places a control in twips, measured from the inside corner of its parent.
void place(QWidget *control, int left, int top, int width, int height) {
    QRect r = Twips::rect(left, top, width, height);
    if (qobject_cast<PictureBox *>(control->parentWidget()))
        r.translate(PictureBox::insideOrigin());
    control->setGeometry(r);
}

template <typename T> T *named(T *object, const char *name) {
    object->setObjectName(QString::fromLatin1(name));
    return object;
}

QLabel *transparentLabel(QWidget *parent, const char *name, const QString &caption, const QFont &font,
                         Qt::Alignment alignment) {
    auto *label = named(new QLabel(caption, parent), name);
    label->setTextFormat(Qt::PlainText);
    label->setFont(font);
    label->setAlignment(alignment);
    label->setAutoFillBackground(false);
    QPalette pal = label->palette();
    pal.setColor(QPalette::WindowText, Qt::white);
    label->setPalette(pal);
    label->setFocusPolicy(Qt::NoFocus);
    return label;
}

QPushButton *enhancedButton(QWidget *parent, const char *name, const QString &caption, const QFont &font) {
    auto *button = named(new QPushButton(caption, parent), name);
    button->setFont(font);
    // Enter presses the focused button, as Space does; no button is the window's default.
    button->setAutoDefault(true);
    Looks::styleEnhancedButton(button);
    return button;
}

void showNoPort(frmMainMenu &window, const std::optional<PortMap::Problem> &mapError,
                const QMap<int, QString> &refused = {}) {
    // A port map that cannot be read is no reason to look elsewhere: the operator hears where it is wrong.
    QString text = frmMainMenu::noPortMessage();
    if (mapError)
        text += crlf + crlf + QStringLiteral("The port map cannot be used: ") + mapError->text() +
                QLatin1Char('.');
    // The cable is fine when the devices are there: what is missing is the permission.
    if (!refused.isEmpty())
        text += crlf + crlf + DeviceAccess::refusedAdvice(refused, crlf);
    // The same message scan after scan: laying out its words again is most of what an idle scan costs.
    if (window.lblStatus->text() != text)
        window.lblStatus->setText(text);
    window.lblStatus->setVisible(true);
    window.cmdLoad->setEnabled(false);
    window.Timer2->start();
    window.CommPortNumber = 0;
}

} // namespace

QString noViewerText(const QString &sheetPath) {
    return QStringLiteral("No program to open PDF files was found.") + crlf + crlf +
           QStringLiteral("The help sheet is here:") + crlf + sheetPath + crlf + crlf +
           QStringLiteral("Install a PDF viewer, or open the file on another computer.");
}

QString helpSheetNotOpenedText(const QString &sheetPath) {
    return QStringLiteral("The program for PDF files could not open the help sheet.") + crlf + crlf +
           QStringLiteral("The help sheet is here:") + crlf + sheetPath + crlf + crlf +
           QStringLiteral("Open it from the file manager, or on another computer.");
}

QString helpSheetPath(const QString &programFolder) {
    QString folder = QDir::toNativeSeparators(programFolder);
    // A folder at the root of a drive or of the file system already ends in the separator.
    if (!folder.endsWith(QDir::separator()))
        folder += QDir::separator();
    return folder + HelpSheetName;
}

QString installedHelpSheetPath(const QString &programFolder) {
    // bin/ and share/ side by side under one prefix, as the install rules lay them out.
    return helpSheetPath(QDir::cleanPath(programFolder + QStringLiteral("/../share/corvane")));
}

frmMainMenu::frmMainMenu(Dialogs *dialogs, QWidget *parent)
    : QWidget(parent), m_dialogs(dialogs), m_end(&frmMainMenu::endProcess) {
    setObjectName(QStringLiteral("frmMainMenu"));
    if (!m_dialogs) {
        m_ownDialogs = std::make_unique<QtDialogs>(this);
        m_dialogs = m_ownDialogs.get();
    }
    // Fixed single border: minimise and close, no maximise, no resizing.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    setWindowTitle(QStringLiteral("Corvane (v1.5)"));
    setFixedSize(Twips::toPixels(9765), Twips::toPixels(6930));
    setFont(msSansSerif(8.25));
    const QIcon icon = Looks::windowIcon();
    if (!icon.isNull())
        setWindowIcon(icon);

    // Built before the controls: MSComm1 and Timer1 are its own.
    m_upload = new Upload(this);
    m_fileEntry = new HexFileEntry(this);
    // Before the window's own handlers: the verdict is on record before its box waits for the operator.
    m_record = new UploadRecord(*m_upload, UploadRecord::Via::Window, m_upload);
    createControls();
    arrangeLayersAndTabs();
    describeControls();

    connect(m_upload, &Upload::phaseChanged, this, &frmMainMenu::showPhase);
    connect(m_upload, &Upload::progressed, this, &frmMainMenu::showProgress);
    connect(m_upload, &Upload::requested, this, &frmMainMenu::answerRequest);
    connect(m_upload, &Upload::verdictGiven, this, &frmMainMenu::showVerdict);
    connect(m_upload, &Upload::finished, this, &frmMainMenu::showEnd);
    connect(m_record, &UploadRecord::notWritten, this, &frmMainMenu::showRecordProblem);
    connect(m_upload, &Upload::portTested, this, &frmMainMenu::portTested);
    connect(m_fileEntry, &HexFileEntry::requested, this, &frmMainMenu::answerFileRequest);
    connect(m_fileEntry, &HexFileEntry::finished, this, &frmMainMenu::fileChosen);
    connect(cmdLoad, &QPushButton::clicked, this, &frmMainMenu::cmdLoad_Click);
    connect(cmdOk, &QPushButton::clicked, this, &frmMainMenu::cmdOk_Click);
    connect(cmdCancel, &QPushButton::clicked, this, &frmMainMenu::cmdCancel_Click);
    connect(cmdQuestion, &QPushButton::clicked, this, &frmMainMenu::cmdQuestion_Click);
    connect(Timer2, &QTimer::timeout, this, &frmMainMenu::Timer2_Timer);
    connect(m_figuresTimer, &QTimer::timeout, this, &frmMainMenu::showFigures);
    // The field shows an entry from its start: the COM number the port is read from and the kind of
    // port come first, and a long address gives way at the end.
    connect(Combo1, &QComboBox::currentIndexChanged, this, [this] {
        if (QLineEdit *field = Combo1->lineEdit())
            field->setCursorPosition(0);
    });
    // Escape leaves the port panel as Cancel does, wherever the focus is in the window.
    auto *escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    connect(escape, &QShortcut::activated, this, [this] {
        if (fraComm->isVisible())
            cmdCancel->click();
    });

    Form_Load();
    Timer2->start();
}

frmMainMenu::~frmMainMenu() {
    Timer2->stop();
    // The upload goes before the controls it reports to.
    delete m_upload;
}

void frmMainMenu::createControls() {
    Picture1 = named(new PictureBox(this), "Picture1");
    Picture1->setGeometry(Twips::rect(0, 0, 9855, 6975));
    Picture1->setFont(msSansSerif(24));
    Picture1->setBackColor(Looks::PlainBackground);
    Picture1->setPicture(Looks::backgroundPicture());
    Picture1->setFocusPolicy(Qt::NoFocus);

    Timer2 = named(new QTimer(Picture1), "Timer2");
    // A coarse timer may fire up to 5 % early: the first scan would come before its half second.
    Timer2->setTimerType(Qt::PreciseTimer);
    Timer2->setInterval(FirstScanMs);
    Timer1 = &m_upload->timer1();

    ProgressBar1 = named(new PlainProgressBar(Picture1), "ProgressBar1");
    place(ProgressBar1, 1800, 3600, 6255, 495);
    ProgressBar1->setOrientation(Qt::Horizontal);
    ProgressBar1->setRange(0, 100);
    ProgressBar1->setValue(0);
    ProgressBar1->setTextVisible(false);
    ProgressBar1->setFocusPolicy(Qt::NoFocus);
    ProgressBar1->hide();

    const QCursor hand = Looks::handCursor();
    cmdLoad = enhancedButton(Picture1, "cmdLoad", QStringLiteral("Load Program"), arialBold(12));
    place(cmdLoad, 3360, 2280, 3000, 615);
    cmdLoad->setCursor(hand);

    fraComm = named(new QFrame(Picture1), "fraComm");
    place(fraComm, 6480, 120, 3150, 3135);
    Looks::stylePanel(fraComm);
    fraComm->setFocusPolicy(Qt::NoFocus);
    fraComm->hide();

    Label1 = transparentLabel(fraComm, "Label1", QStringLiteral("Comm Port Selection"),
                              msSansSerif(9.75, true), Qt::AlignHCenter | Qt::AlignTop);
    place(Label1, 360, 480, 2415, 255);

    Combo1 = named(new QComboBox(fraComm), "Combo1");
    Combo1->setFont(msSansSerif(8.25));
    Combo1->setEditable(true);
    // Typing only changes the text field: nothing is added to the list, nothing is completed.
    Combo1->setInsertPolicy(QComboBox::NoInsert);
    Combo1->setCompleter(nullptr);
    Combo1->setEditText(QStringLiteral("Combo1"));
    place(Combo1, 360, 840, 2415, 315);
    // The panel's style sheet would give the field the desktop's font and leave the list in the window's:
    // one font for both, the list's own, in which its width is reckoned.
    Combo1->lineEdit()->setFont(Combo1->font());
    Combo1->view()->setFont(Combo1->font());

    cmdOk = enhancedButton(fraComm, "cmdOk", QStringLiteral("OK"), arialBold(11.25));
    place(cmdOk, 840, 1440, 1500, 495);
    cmdCancel = enhancedButton(fraComm, "cmdCancel", QStringLiteral("Cancel"), arialBold(11.25));
    place(cmdCancel, 840, 2160, 1500, 495);

    lblPortTest = transparentLabel(fraComm, "lblPortTest", QString(), msSansSerif(8.25),
                                   Qt::AlignHCenter | Qt::AlignTop);
    place(lblPortTest, 120, 2700, 2910, 375);
    lblPortTest->setWordWrap(true);
    lblPortTest->hide();

    cmdQuestion = enhancedButton(Picture1, "cmdQuestion", QStringLiteral("?"), arialBold(27.75));
    place(cmdQuestion, 8640, 5520, 735, 735);
    cmdQuestion->setCursor(hand);

    lblStatus = named(new QLabel(QStringLiteral("Label4"), Picture1), "lblStatus");
    lblStatus->setTextFormat(Qt::PlainText);
    lblStatus->setFont(msSansSerif(9.75, true));
    lblStatus->setAutoFillBackground(true);
    QPalette statusPalette = lblStatus->palette();
    statusPalette.setColor(QPalette::Window, statusPalette.color(QPalette::Button));
    statusPalette.setColor(QPalette::WindowText, statusPalette.color(QPalette::ButtonText));
    lblStatus->setPalette(statusPalette);
    lblStatus->setFrameStyle(QFrame::Box | QFrame::Plain);
    lblStatus->setLineWidth(1);
    lblStatus->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    lblStatus->setWordWrap(true);
    lblStatus->setFocusPolicy(Qt::NoFocus);
    place(lblStatus, 2160, 3720, 5535, 2535);
    lblStatus->hide();

    Label3 = transparentLabel(Picture1, "Label3", QStringLiteral("Corvane"), msSansSerif(24, true),
                              Qt::AlignHCenter | Qt::AlignTop);
    place(Label3, 120, 1350, 9495, 615);

    Label2 = transparentLabel(Picture1, "Label2", QStringLiteral("xx"), msSansSerif(9.75, true),
                              Qt::AlignLeft | Qt::AlignTop);
    place(Label2, 1800, 3240, 6255, 255);
    Label2->setWordWrap(false);
    Label2->hide();

    lblFigures = transparentLabel(Picture1, "lblFigures", QString(), msSansSerif(9.75, true),
                                  Qt::AlignLeft | Qt::AlignTop);
    place(lblFigures, 1800, 4155, 6255, 255);
    lblFigures->hide();
    lblPort = transparentLabel(Picture1, "lblPort", QString(), msSansSerif(9.75, true),
                               Qt::AlignLeft | Qt::AlignTop);
    place(lblPort, 1800, 4410, 6255, 255);
    lblPort->hide();
    m_figuresTimer = new QTimer(this);
    m_figuresTimer->setSingleShot(true);

    MSComm1 = &m_upload->comm();
}

void frmMainMenu::arrangeLayersAndTabs() {
    // Labels are drawn on their container's own surface, beneath every other control; the panel lies over
    // everything else, so when shown it hides the middle of the title.
    for (QLabel *label : {Label2, Label3, lblStatus, Label1, lblPortTest, lblFigures, lblPort})
        label->lower();
    fraComm->raise();

    setTabOrder(cmdLoad, Combo1);
    setTabOrder(Combo1, cmdOk);
    setTabOrder(cmdOk, cmdCancel);
    setTabOrder(cmdCancel, cmdQuestion);
}

void frmMainMenu::describeControls() {
    // What a screen reader says and what the pointer shows; the captions alone say little out of sight.
    const struct {
        QWidget *control;
        const char *name;
        const char *tip;
    } descriptions[] = {
        {cmdLoad, "Load Program", "Choose the port and the firmware file, and load it into the instrument"},
        {fraComm, "Comm Port Selection", "Choose the port the instrument is connected to"},
        {Combo1, "Comm port", "The port the instrument is connected to"},
        {cmdOk, "OK", "Test the chosen port, then choose the firmware file"},
        {cmdCancel, "Cancel", "Close the port selection (Escape)"},
        {cmdQuestion, "Help", "Open the help sheet"},
        {ProgressBar1, "Upload progress", "How much of the file has gone to the instrument"},
        {Label1, "Comm Port Selection", "Choose the port the instrument is connected to"},
        {Label2, "Upload status", "What the upload is doing"},
        {Label3, "Corvane", "Loads new firmware into the instrument"},
        {lblStatus, "Port status", "Why no port can be chosen"},
        {lblPortTest, "Port test", "What the port test is doing"},
        {lblFigures, "Upload figures", "How far the upload is, and how long it still takes"},
        {lblPort, "Upload port", "The port of the instrument that is being loaded"},
    };
    for (const auto &d : descriptions) {
        d.control->setAccessibleName(QString::fromLatin1(d.name));
        d.control->setToolTip(QString::fromLatin1(d.tip));
    }
}

void frmMainMenu::Form_Load() {
    // Before the first show the window system has not told us its frame, so the outer size is the inside.
    const QScreen *screen = QGuiApplication::primaryScreen();
    const QRect screenArea = screen ? screen->geometry() : QRect();
    const QSize outer = frameGeometry().size();
    const FormPlace where = formLoadPlace(
        float(Twips::fromPixels(screenArea.width())), float(Twips::fromPixels(screenArea.height())),
        float(Twips::fromPixels(outer.width())), float(Twips::fromPixels(outer.height())));
    move(screenArea.topLeft() + QPoint(Twips::roundToPixels(where.Left), Twips::roundToPixels(where.Top)));
    // AutoRedraw needs nothing here: Qt repaints every widget from its own backing store.
    CommPortNumber = 1;
}

QString frmMainMenu::noPortMessage() {
    return crlf + QStringLiteral("No COM PORT was detected.  ") + crlf + crlf +
           QStringLiteral(
               "To use this program to load a .HEX file onto a Valdrenna machine it will be necessary to "
               "connect a RS-232 cable.") +
           crlf + crlf +
           QStringLiteral("This can be through a normal RS-232 port or by using a USB to RS-232 cable.");
}

void frmMainMenu::Timer2_Timer() {
    // A scan would empty the list and could take the port number and the load button from under a
    // running download or a port test; it waits for the next interval.
    if (busy() || m_upload->isTestingPort())
        return;
    Timer2->stop();
    Timer2->setInterval(RescanMs);
    const PortMap::Map map = PortMap::read();
    showMapWarnings(map);
    QMap<int, QString> refused;
    const int select = fillPortList(Combo1, HighestPort, 0, map.table, &refused);
    if (select >= 0) {
        lblStatus->setVisible(false);
        cmdLoad->setEnabled(true);
        Combo1->setCurrentIndex(select);
        // Once a port is found the timer scans no more; opening the panel scans again.
        return;
    }
    showNoPort(*this, map.error, refused);
}

void frmMainMenu::showMapWarnings(const PortMap::Map &map) {
    // Said once each, on the status line while no upload uses it, and on standard error.
    QStringList fresh;
    for (const PortMap::Problem &problem : map.warnings) {
        const QString text = problem.text();
        if (!m_mapWarningsShown.contains(text)) {
            m_mapWarningsShown << text;
            fresh << text;
        }
    }
    if (fresh.isEmpty())
        return;
    for (const QString &text : std::as_const(fresh))
        std::fprintf(stderr, "corvane: port map: %s\n", qPrintable(text));
    QString line = QStringLiteral("Port map: ") + fresh.constFirst() + QLatin1Char('.');
    if (fresh.size() > 1)
        line += QStringLiteral(" (%1 more)").arg(fresh.size() - 1);
    Label2->setText(line);
    Label2->setToolTip(fresh.join(QLatin1Char('\n')));
    Label2->setVisible(true);
}

void frmMainMenu::closeEvent(QCloseEvent *event) {
    qint16 Cancel = 0;
    Form_Unload(Cancel);
    if (Cancel)
        event->ignore();
    else
        event->accept();
}

QString frmMainMenu::shutdownQuestion() const {
    const QString question = QStringLiteral("Do you want to shutdown this program?");
    if (!busy())
        return question;
    return UploadTexts::withReason(
        question, QStringLiteral("An upload to %1 is running. Closing now leaves the instrument without "
                                 "complete firmware, and it may not start until the file is loaded again.")
                      .arg(m_upload->isRunning() ? m_upload->portLabel() : Port::com(CommPortNumber).name()));
}

void frmMainMenu::Form_Unload(qint16 &Cancel) {
    for (;;) {
        // One Enter must not leave an instrument with half its firmware: during an upload No is the
        // default.
        const bool running = busy();
        m_closeAskedDuringUpload = running;
        m_closeQuestionOutdated = false;
        const int answer =
            dialogs().messageBox(shutdownQuestion(), QStringLiteral("Shutdown"), Dialogs::Question,
                                 running ? Dialogs::YesNoDefaultNo : Dialogs::YesNo);
        m_closeAskedDuringUpload = false;
        // The upload ended while the question was open: it no longer says what closing would do. The
        // plain question again, Yes the default.
        if (std::exchange(m_closeQuestionOutdated, false))
            continue;
        if (answer == Dialogs::vbNo) {
            Cancel = -1;
            return;
        }
        break;
    }
    m_record->programEnding();
    // Closing releases the device's lock file; leaving without it would keep the port "in use" for the
    // next start.
    m_upload->cancelPortTest();
    MSComm1->setPortOpen(false);
    m_end();
}

void frmMainMenu::endOnSignal(int) {
    m_fileEntry->cancel();
    m_upload->interrupt();
    MSComm1->setPortOpen(false);
    m_end();
}

void frmMainMenu::endProcess() {
    // The record's last line first, unless its disk does not answer: an operator's close is not held up
    // for long.
    RecordWriter::waitUntilWritten(RecordWaitOnEndMs);
    // The operator may confirm from inside a download's wait, several event loops deep: leave from here,
    // without unwinding into code that expects the download to go on.
    std::fflush(nullptr);
    std::_Exit(0);
}

void frmMainMenu::cmdLoad_Click() {
    // The record's trouble, if shown, has been seen; the panel would cover half of it.
    Label2->setVisible(false);
    Label2->setToolTip(QStringLiteral("What the upload is doing"));
    // The list is made again each time, so a cable plugged in after the first scan is offered. Before the
    // first scan the list is still empty and the scan only half a second away.
    if (Timer2->interval() != FirstScanMs) {
        QMap<int, QString> refused;
        const int select = fillPortList(Combo1, HighestPort, qint16(Combo1->currentData().toInt()), &refused);
        if (select < 0) {
            // Every port has gone: as after a scan that finds none, the window says so and looks again.
            showNoPort(*this, PortMap::read().error, refused);
            return;
        }
        Combo1->setCurrentIndex(select);
    }
    place(fraComm, 3360, 1440, 3150, 3135);
    fraComm->setVisible(true);
    cmdLoad->setVisible(false);
    Combo1->setFocus(Qt::OtherFocusReason);
}

void frmMainMenu::cmdCancel_Click() {
    if (m_upload->isTestingPort()) {
        m_upload->cancelPortTest();
        showPortTest(false);
    }
    fraComm->setVisible(false);
    cmdLoad->setVisible(true);
    focusLoad();
}

void frmMainMenu::focusLoad() {
    if (cmdLoad->isVisible() && cmdLoad->isEnabled())
        cmdLoad->setFocus(Qt::OtherFocusReason);
}

int frmMainMenu::Combo1ListIndex() const {
    const int index = Combo1->currentIndex();
    return index >= 0 && Combo1->itemText(index) == Combo1->currentText() ? index : -1;
}

QString frmMainMenu::Combo1List(int index) const {
    return index >= 0 ? Combo1->itemText(index) : Combo1->currentText();
}

QString frmMainMenu::commErrorText(int number, const QString &description) {
    switch (number) {
    case Failure::InvalidPort:
        return QStringLiteral("Invalid Port!!!");
    case Failure::PortAlreadyOpen:
        return QStringLiteral("Port Already Open!!!");
    default:
        return QStringLiteral("Error with Comm Port!!!  Please refer to the following description: ") +
               description + QStringLiteral(" Error number is: ") + QString::number(number);
    }
}

void frmMainMenu::cmdOk_Click() {
    try {
        const QString entry = Combo1List(Combo1ListIndex());
        CommPortNumber = portNumberFromEntry(entry);
        // A network port connects first; the window does not wait for it, portTested goes on.
        if (!m_upload->testPort(Port::com(CommPortNumber))) {
            showPortTest(true);
            return;
        }
        fraComm->setVisible(false);
        chooseFile();
    } catch (const Failure &failure) {
        commError(failure);
    }
}

void frmMainMenu::portTested(const std::optional<Failure> &failure) {
    showPortTest(false);
    try {
        if (failure)
            throw *failure;
        fraComm->setVisible(false);
        chooseFile();
    } catch (const Failure &why) {
        commError(why);
    }
}

void frmMainMenu::chooseFile() {
    m_fileEntry->choose(LastFolder::read());
}

bool frmMainMenu::busy() const {
    return m_upload->isRunning() || m_fileEntry->isRunning();
}

void frmMainMenu::commError(const Failure &failure) {
    // What to do goes after the box's own text. Its two short texts do not say which port or why: the
    // description goes there too.
    QString reason = failure.advice();
    if (failure.number() == Failure::InvalidPort || failure.number() == Failure::PortAlreadyOpen)
        reason = failure.description() + (reason.isEmpty() ? QString() : QLatin1Char(' ') + reason);
    dialogs().messageBox(
        UploadTexts::withReason(commErrorText(failure.number(), failure.description()), reason.trimmed()),
        QStringLiteral("COMM ERROR"), Dialogs::Error, Dialogs::OkOnly);
    CommPortNumber = 0;
    // A failure the download passes back comes after the panel was hidden: give the operator the load
    // button back rather than leave a window with no way to start again.
    if (fraComm->isHidden()) {
        cmdLoad->setVisible(true);
        focusLoad();
    }
}

void frmMainMenu::showPortTest(bool connecting) {
    // While it connects the panel says so, and takes no second OK; Cancel gives the test up.
    if (connecting) {
        const LineAddress address = LineAddress::parse(PortMap::address(CommPortNumber));
        lblPortTest->setText(QStringLiteral("Connecting to %1...").arg(address.server()));
    }
    lblPortTest->setVisible(connecting);
    cmdOk->setEnabled(!connecting);
    Combo1->setEnabled(!connecting);
}

QString frmMainMenu::programFolder() const {
    return m_programFolder.isEmpty() ? QCoreApplication::applicationDirPath() : m_programFolder;
}

void frmMainMenu::cmdQuestion_Click() {
    // Beside the executable first (a build folder, a copied program), then where an installed program
    // keeps its data. The box names the first place: that is where the operator is told to look.
    const QString beside = helpSheetPath(programFolder());
    for (const QString &path : {beside, installedHelpSheetPath(programFolder())}) {
        if (QFileInfo(path).isFile()) {
            openHelpSheet(path);
            return;
        }
    }
    dialogs().messageBox(QStringLiteral("The following file does not exist.") + crlf + beside,
                         QStringLiteral("FILE ERROR"), Dialogs::Error, Dialogs::OkOnly);
}

void frmMainMenu::openHelpSheet(const QString &path) {
    // Without a viewer (or xdg-open) the press would otherwise do nothing the operator can see.
    if (m_openDocument) {
        if (!m_openDocument(path))
            helpSheetNotOpened(path, true);
        return;
    }
#if defined(Q_OS_UNIX) && !defined(Q_OS_MACOS)
    // xdg-open finds the desktop's program for the sheet, or ends with 3 when there is none (also where
    // Qt's own opener would say it started it): it runs beside the window, which learns how it ended.
    auto *opener = new QProcess(this);
    opener->setProgram(QStringLiteral("xdg-open"));
    opener->setArguments({path});
    opener->setStandardInputFile(QProcess::nullDevice());
    opener->setStandardOutputFile(QProcess::nullDevice());
    opener->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    connect(opener, &QProcess::finished, this, [this, opener, path](int code, QProcess::ExitStatus status) {
        opener->deleteLater();
        if (status != QProcess::NormalExit || code != 0)
            helpSheetNotOpened(path, status == QProcess::NormalExit && code == 3);
    });
    connect(opener, &QProcess::errorOccurred, this, [this, opener, path](QProcess::ProcessError error) {
        if (error != QProcess::FailedToStart)
            return;
        opener->deleteLater();
        helpSheetNotOpened(path, true);
    });
    opener->start();
#else
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(path)))
        helpSheetNotOpened(path, true);
#endif
}

void frmMainMenu::helpSheetNotOpened(const QString &path, bool noViewer) {
    dialogs().messageBox(noViewer ? noViewerText(path) : helpSheetNotOpenedText(path),
                         QStringLiteral("HELP SHEET"), Dialogs::Warning, Dialogs::OkOnly);
}

void frmMainMenu::showPhase(Upload::Phase phase) {
    switch (phase) {
    case Upload::Phase::Opening: {
        m_barLine = 0;
        ProgressBar1->setValue(0);
        Label2->setVisible(true);
        ProgressBar1->setVisible(true);
        const std::shared_ptr<const HexFile> file = m_upload->file();
        Label2->setText(UploadTexts::downloading(file ? file->title : QString()));
        lblFigures->setVisible(true);
        // Which instrument, so that the operator loading several one after another sees which it is; a
        // long address gives way in its middle, the COM number and the kind stay.
        lblPort->setText(
            lblPort->fontMetrics().elidedText(m_upload->portLabel(), Qt::ElideMiddle, lblPort->width()));
        lblPort->setVisible(true);
        break;
    }
    case Upload::Phase::Sending:
        m_sendingClock.start();
        break;
    case Upload::Phase::Settling:
        Label2->setText(UploadTexts::waitingForAcceptance());
        break;
    case Upload::Phase::AwaitingVerdict:
        // The figure line stays: it says what the instrument is being waited for.
        Label2->setVisible(false);
        ProgressBar1->setVisible(false);
        break;
    default:
        break;
    }
    showFigures();
}

void frmMainMenu::showFigures() {
    if (!lblFigures->isVisible())
        return;
    FigureMoment moment;
    moment.phase = m_upload->phase();
    moment.progress = m_upload->progress();
    moment.port = m_upload->port().name();
    moment.waitLeftMs = m_upload->waitLeftMs();
    moment.sendingMs = m_sendingClock.isValid() ? m_sendingClock.elapsed() : 0;
    moment.queued = MSComm1->PortOpen() ? MSComm1->OutBufferCount() : 0;
    lblFigures->setText(FigureLine::text(moment));
    // The bar in the same paint as the figures: the line it shows is the line they name.
    ProgressBar1->update();
    ProgressBar1->setValue(m_barLine);
    m_figuresShown.start();
    // A countdown turns over just after its whole second. While lines go out they bring the paints; the
    // timer is for a line that has stopped, or lines that take longer than a second each.
    m_figuresTimer->start(moment.waitLeftMs >= 0 ? int(moment.waitLeftMs % 1000) + 1 : FiguresRefreshMs);
}

void frmMainMenu::hideFigures() {
    m_figuresTimer->stop();
    m_sendingClock.invalidate();
    m_figuresShown.invalidate();
    lblFigures->setVisible(false);
    lblPort->setVisible(false);
}

void frmMainMenu::showProgress(const Upload::Progress &progress) {
    // No maximum before the lines are counted: a range of 0 to 0 would make the bar a busy indicator.
    if (progress.lines > 0 && ProgressBar1->maximum() != progress.lines)
        ProgressBar1->setMaximum(progress.lines);
    m_barLine = progress.line;
    // A line goes out every 50 ms, in bursts as the line is refilled: the bar and the figures are painted
    // on the refill that comes last before their second is up. The first and the last line always show.
    const bool paint = progress.line <= 1 || progress.line >= progress.lines || !lblFigures->isVisible() ||
                       !m_figuresShown.isValid() ||
                       m_figuresShown.elapsed() + LineRefillMs >= FiguresRefreshMs;
    if (paint)
        showFigures();
}

void frmMainMenu::answerFileRequest(const HexFileEntry::Request &request) {
    // Answered from inside the request: the boxes are modal, and the entry takes the answer up where it
    // asked.
    switch (request.kind) {
    case HexFileEntry::Request::Kind::ChooseFile: {
        const QString chosen = dialogs().getOpenFileName(request.dialog);
        // The next dialog opens where this file was; a settings file that cannot take it costs nothing more.
        if (!chosen.isEmpty())
            LastFolder::remember(QFileInfo(chosen).absolutePath());
        m_fileEntry->answerFile(chosen);
        break;
    }
    case HexFileEntry::Request::Kind::RetryOrCancel: {
        const Failure failure = request.failure ? *request.failure : Failure(0, QString());
        const QString text = UploadTexts::withReason(
            UploadTexts::readError(request.path, failure),
            UploadTexts::fileFailureReason(failure, QFileInfo(request.path).fileName()));
        const int pressed =
            dialogs().messageBox(text, QStringLiteral("ERROR"), Dialogs::Warning, Dialogs::RetryCancel);
        m_fileEntry->answer(pressed == Dialogs::vbRetry);
        break;
    }
    case HexFileEntry::Request::Kind::FileCheck: {
        const int pressed =
            dialogs().messageBox(UploadTexts::fileCheck(request.path, request.problemLine, request.problem),
                                 QStringLiteral("File Check"), Dialogs::Warning, Dialogs::YesNoDefaultNo);
        m_fileEntry->answer(pressed == Dialogs::vbYes);
        break;
    }
    }
}

void frmMainMenu::fileChosen(const HexFileEntry::Result &result) {
    switch (result.kind) {
    case HexFileEntry::Result::Kind::Checked:
        m_upload->DownloadHexFile(Port::com(CommPortNumber), result.file);
        return;
    case HexFileEntry::Result::Kind::Unreadable:
    case HexFileEntry::Result::Kind::Refused:
        // On record before the box waits for the operator, as a verdict is.
        m_record->fileRefused(Port::com(CommPortNumber), result);
        showEnded(true, UploadTexts::noFile());
        return;
    case HexFileEntry::Result::Kind::NotChosen:
        showEnded(true, UploadTexts::noFile());
        return;
    case HexFileEntry::Result::Kind::Abandoned:
        showEnded(false, {});
        return;
    }
}

void frmMainMenu::answerRequest(const Upload::Request &request) {
    const Upload::FailureReport &report = request.failure;
    const QString text =
        UploadTexts::withReason(UploadTexts::readError(m_upload->filePath(), report.failure),
                                UploadTexts::failureReason(report, m_upload->portLabel(),
                                                           QFileInfo(m_upload->filePath()).fileName()));
    const int pressed =
        dialogs().messageBox(text, QStringLiteral("ERROR"), Dialogs::Warning, Dialogs::RetryCancel);
    m_upload->answer(pressed == Dialogs::vbRetry);
}

void frmMainMenu::showVerdict(const Upload::Verdict &verdict) {
    hideFigures();
    const QString text = UploadTexts::withReason(UploadTexts::verdict(verdict.accepted),
                                                 UploadTexts::verdictReason(verdict, m_upload->portLabel()));
    if (verdict.accepted)
        dialogs().messageBox(text, QStringLiteral("Upload Complete"), Dialogs::Information, Dialogs::OkOnly);
    else
        dialogs().messageBox(text, QStringLiteral("Upload Error"), Dialogs::Error, Dialogs::OkOnly);
}

void frmMainMenu::showEnd(const Upload::Outcome &outcome) {
    if (outcome.ending != Upload::Ending::NoFile) {
        showEnded(false, {});
        return;
    }
    // A port that failed as it opened goes straight here, with no box of its own: say what it was.
    QString text = UploadTexts::noFile();
    if (outcome.failure && outcome.failure->phase == Upload::Phase::Opening) {
        const Upload::FailureReport &report = *outcome.failure;
        text = UploadTexts::withReason(text, report.failure.withNumber());
        text = UploadTexts::withReason(
            text, UploadTexts::failureReason(report, m_upload->portLabel(),
                                             QFileInfo(m_upload->filePath()).fileName()));
    }
    showEnded(true, text);
}

void frmMainMenu::showEnded(bool noFileBox, const QString &noFileText) {
    m_showingEnd = true;
    hideFigures();
    // A close confirmation still open says an upload is running: it goes, and the close is asked again.
    if (m_closeAskedDuringUpload) {
        m_closeQuestionOutdated = true;
        dialogs().closeBox(QStringLiteral("Shutdown"));
    }
    if (noFileBox)
        dialogs().messageBox(noFileText, QStringLiteral("File Download"), Dialogs::Warning, Dialogs::OkOnly);
    // A status line or a bar left on screen would tell the operator something untrue.
    Label2->setVisible(false);
    ProgressBar1->setVisible(false);
    cmdLoad->setVisible(true);
    focusLoad();
    m_showingEnd = false;
    if (m_recordProblem)
        showRecordProblem(*std::exchange(m_recordProblem, std::nullopt));
}

void frmMainMenu::showRecordProblem(const RecordProblem &why) {
    // Said after the verdict and its box, in the status line, without a box of its own: the upload itself
    // is not concerned. The line holds the system's reason; where it was, in its tool tip.
    if (busy() || m_showingEnd) {
        m_recordProblem = why;
        return;
    }
    Label2->setText(QStringLiteral("This upload was not recorded: ") + why.reason);
    Label2->setToolTip(QStringLiteral("The upload record could not be written: ") + why.text());
    Label2->setVisible(true);
}
