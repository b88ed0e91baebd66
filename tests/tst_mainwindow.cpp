// The main window offscreen: its controls against the layout, the port scan, the port panel with its
// port test, the close confirmation and the help button. Ports are pseudo-terminals named through
// CORVANE_PORT_MAP; no real serial device is ever probed.
#include "deviceaccess.h"
#include "fonts.h"
#include "frmmainmenu.h"
#include "hexgen.h"
#include "instrumentreader.h"
#include "looks.h"
#include "mscomm.h"
#include "picturebox.h"
#include "portlist.h"
#include "portmap.h"
#include "ptypair.h"
#include "scripteddialogs.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QDir>
#include <QFontInfo>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <cerrno>
#include <optional>

namespace {

// Several tests use this name to put a sheet in place, while others spell the file name out in the
// expected path, so a change to the name has to be made in both places.
const QString helpSheetName = QStringLiteral("CORVANE HELP SHEET.pdf");

// Twips to pixels, written out here rather than taken from the code under test.
QRect pixels(int left, int top, int width, int height) {
    // Integer division drops any remainder. The measures passed in this file are all multiples of
    // 15, so nothing is lost: 1800, 3600, 6255, 495 gives a rectangle at 120, 240 of 417 by 33
    // pixels.
    return QRect(left / 15, top / 15, width / 15, height / 15);
}

// Tries the three kinds of control that carry a caption. For any other widget, such as the
// progress bar or the panel, it returns a null string, which compares equal to the empty caption
// in the rows of controls_data.
QString captionOf(const QWidget *w) {
    if (auto *b = qobject_cast<const QPushButton *>(w))
        return b->text();
    if (auto *l = qobject_cast<const QLabel *>(w))
        return l->text();
    if (auto *c = qobject_cast<const QComboBox *>(w))
        return c->currentText();
    return QString();
}

// A port list entry: the COM number, then the device; a pseudo-terminal has no description to add.
QString entry(int n, const PtyPair &pty) {
    // The number goes in first and the device second, with two spaces between them. The five
    // characters of "/dev/" are cut off, so port 3 on /dev/pts/4 reads "COM3  pts/4". The tests
    // compare whole entries, so the spacing counts.
    return QStringLiteral("COM%1  %2").arg(n).arg(pty.slavePath().mid(int(qstrlen("/dev/"))));
}

// Takes the entries in list order, so one comparison with an expected list checks their number,
// their order and their texts together.
QStringList itemsOf(const QComboBox *combo) {
    QStringList items;
    for (int i = 0; i < combo->count(); ++i)
        items << combo->itemText(i);
    return items;
}

// A window with scripted dialogs, shown offscreen, that never ends the test process.
struct Fixture {
    // Must stay declared before the window: members are built in this order and destroyed in
    // reverse, so the dialogs the window points to exist for the window's whole life.
    ScriptedDialogs dialogs;
    frmMainMenu window{&dialogs};
    // Counts how often the window asked for the program to end. The real ending would take the
    // test process with it.
    int ends = 0;
    // The paths handed to the document opener, in order of the presses; a repeated press adds the
    // same path again.
    QStringList opened;

    // Both actions are replaced before the window is shown, so no event can reach the real ones.
    // The lambdas hold this fixture's address, so a Fixture has to stay where it was built and is
    // not to be copied or moved.
    Fixture() {
        window.setEndAction([this] { ++ends; });
        window.setDocumentOpener([this](const QString &path) {
            opened << path;
            return true;
        });
        // Many checks use isVisible(), which is true only while the window itself is shown as
        // well.
        window.show();
    }

    // The boxes add up over the whole test and are not cleared between steps, so a later
    // comparison has to name the earlier boxes too, as in "COMM ERROR", "File Download".
    QStringList boxCaptions() const {
        QStringList captions;
        for (const auto &box : dialogs.boxes)
            captions << box.caption;
        return captions;
    }

    // Goes through key events on the field, as an operator's typing does. The old text is selected
    // and deleted first; otherwise the new characters would join it.
    void typeIntoCombo(const QString &text) {
        QLineEdit *edit = window.Combo1->lineEdit();
        edit->selectAll();
        QTest::keyClick(edit, Qt::Key_Delete);
        QTest::keyClicks(edit, text);
    }
};

} // namespace

// Qt Test runs each private slot as a test of its own, in the order declared here. Apart from the
// fonts, the quit setting and the port map set up in initTestCase, the tests share no state: each
// builds its own window and port map.
class TestMainWindow : public QObject {
    Q_OBJECT

private slots:
    // Run by Qt Test once, ahead of the other slots.
    void initTestCase();

    void windowFrame();
    // A slot whose name ends in _data is not a test: it fills the table for the slot of the same
    // name without the ending, which then runs once per row.
    void controls_data();
    void controls();
    void timersStartAsStored();
    void layering();
    void tabOrder();
    void pointingHandOverLoadAndHelpOnly();
    void placedByTheLoadRuleOnThisScreen();

    void scanListsPortsInOrderAfterHalfASecond();
    void scanFindingNothingShowsMessageAndRescans();
    void laterScanThatFindsAPortLeavesPortNumberAtZero();
    void portMapThatCannotBeReadOffersNoPort();
    void devicesThisUserMayNotOpenAreNamed();
    void portMapWarningsOnTheStatusLineOnce();

    void panelOpensAndClosesKeepingListAndSelection();
    void panelScansAgainKeepingTheChosenPort();
    void dropDownIsWideEnoughToRead();
    void dropDownReadsLikeItsField();
    void loadBeforeFirstScanShowsInitialText();
    void commErrorBoxes_data();
    void commErrorBoxes();
    void okAfterFailedTestStartsTheDownload();
    void scanWaitsWhileADownloadRuns();
    void cancelAfterFailedTestKeepsPortNumberZero();
    void chosenPortGoneBeforeOk_data();
    void chosenPortGoneBeforeOk();
    void uploadBoxes_data();
    void uploadBoxes();
    void damagedEchoIsNoAnswer();

    void closeAnsweredNoChangesNothing();
    void closeAnsweredYesClosesThePortAndEnds();

    void helpSheetPresentIsOpenedEachPress();
    void helpSheetWithoutViewerSaysWhereItIs();
    void helpSheetOpenerThatFails_data();
    void helpSheetOpenerThatFails();
    void helpSheetMissingShowsFullPath();
    void helpSheetLooksBesideTheExecutable();
    void helpSheetBesideFirstThenInstalled_data();
    void helpSheetBesideFirstThenInstalled();

private:
    // Any scan these tests do not point somewhere finds nothing.
    std::unique_ptr<PortMapGuard> m_noPorts;
};

void TestMainWindow::initTestCase() {
    // Has to come before any window is built, because the controls test expects the Windows font
    // names to resolve to a font of this system.
    installFontSubstitutions();
    // Windows come and go with each test. Without this, closing the last visible one would tell
    // the application shared by all tests to quit.
    QApplication::setQuitOnLastWindowClosed(false);
    // The map is not empty but leads to a path that does not exist, so a scan has a number to look
    // at and still finds nothing. The guard is a member so that it stays in force between the
    // tests.
    m_noPorts = std::make_unique<PortMapGuard>(QStringLiteral("99=/nonexistent/corvane-port"));
}

void TestMainWindow::windowFrame() {
    Fixture f;
    QCOMPARE(f.window.windowTitle(), QStringLiteral("Corvane (v1.5)"));
    // The same size as minimum and maximum means the window cannot be resized. It is 9765 by 6930
    // twips at 15 to the pixel, the figures used again in placedByTheLoadRuleOnThisScreen.
    QCOMPARE(f.window.size(), QSize(651, 462));
    QCOMPARE(f.window.minimumSize(), QSize(651, 462));
    QCOMPARE(f.window.maximumSize(), QSize(651, 462));
    const Qt::WindowFlags flags = f.window.windowFlags();
    QVERIFY(!(flags & Qt::WindowMaximizeButtonHint));
    QVERIFY(flags & Qt::WindowMinimizeButtonHint);
    QVERIFY(flags & Qt::WindowCloseButtonHint);
    QVERIFY(flags & Qt::WindowSystemMenuHint);
    QCOMPARE(f.window.font().family(), QStringLiteral("MS Sans Serif"));
    QCOMPARE(f.window.font().pointSizeF(), 8.25);
    // Picture1 is larger than the inside of the window: its right and bottom edges are cut off.
    QCOMPARE(f.window.Picture1->geometry(), QRect(0, 0, 657, 465));
    // This single pixel is why the controls inside Picture1 sit one pixel further right and down
    // than their twips say; the controls and panel tests add it.
    QCOMPARE(f.window.Picture1->frameWidth(), 1);
    // The number starts at 1 before any scan. A scan that finds nothing or a failed port test sets
    // it to 0, and a port test that passes sets it to the chosen port.
    QCOMPARE(f.window.CommPortNumber, qint16(1));
    QVERIFY(!f.window.MSComm1->PortOpen());
    QCOMPARE(f.window.MSComm1->objectName(), QStringLiteral("MSComm1"));
}

// One row per control. An empty family marks a control whose font is not checked, and its points
// and bold columns are then mere fillers. The shown column is about the control itself, whether or
// not its container is visible.
void TestMainWindow::controls_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("parent");
    QTest::addColumn<QRect>("place"); // pixels, from the inside corner of the parent
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QString>("family");
    QTest::addColumn<qreal>("points");
    QTest::addColumn<bool>("bold");
    QTest::addColumn<bool>("shown");
    QTest::addColumn<bool>("enabled");

    const QString sans = QStringLiteral("MS Sans Serif");
    const QString arial = QStringLiteral("Arial");
    QTest::newRow("ProgressBar1") << "ProgressBar1"
                                  << "Picture1" << pixels(1800, 3600, 6255, 495) << ""
                                  << "" << 0.0 << false << false << true;
    QTest::newRow("cmdLoad") << "cmdLoad"
                             << "Picture1" << pixels(3360, 2280, 3000, 615) << "Load Program" << arial << 12.0
                             << true << true << true;
    // This is the place the hidden panel starts from, 432, 8 in pixels. Pressing Load moves it to
    // the middle of the window, which panelOpensAndClosesKeepingListAndSelection checks.
    QTest::newRow("fraComm") << "fraComm"
                             << "Picture1" << pixels(6480, 120, 3150, 3135) << ""
                             << "" << 0.0 << false << false << true;
    QTest::newRow("Label1") << "Label1"
                            << "fraComm" << pixels(360, 480, 2415, 255) << "Comm Port Selection" << sans
                            << 9.75 << true << true << true;
    QTest::newRow("Combo1") << "Combo1"
                            << "fraComm" << pixels(360, 840, 2415, 315) << "Combo1" << sans << 8.25 << false
                            << true << true;
    QTest::newRow("cmdOk") << "cmdOk"
                           << "fraComm" << pixels(840, 1440, 1500, 495) << "OK" << arial << 11.25 << true
                           << true << true;
    QTest::newRow("cmdCancel") << "cmdCancel"
                               << "fraComm" << pixels(840, 2160, 1500, 495) << "Cancel" << arial << 11.25
                               << true << true << true;
    QTest::newRow("cmdQuestion") << "cmdQuestion"
                                 << "Picture1" << pixels(8640, 5520, 735, 735) << "?" << arial << 27.75
                                 << true << true << true;
    // The caption differs from the object name here and is a placeholder text: the label is hidden
    // at the start, and a scan that finds no port puts its message in it.
    QTest::newRow("lblStatus") << "lblStatus"
                               << "Picture1" << pixels(2160, 3720, 5535, 2535) << "Label4" << sans << 9.75
                               << true << false << true;
    QTest::newRow("Label3") << "Label3"
                            << "Picture1" << pixels(120, 1350, 9495, 615) << "Corvane" << sans << 24.0 << true
                            << true << true;
    QTest::newRow("Label2") << "Label2"
                            << "Picture1" << pixels(1800, 3240, 6255, 255) << "xx" << sans << 9.75 << true
                            << false << true;
}

void TestMainWindow::controls() {
    QFETCH(QString, name);
    QFETCH(QString, parent);
    QFETCH(QRect, place);
    QFETCH(QString, caption);
    QFETCH(QString, family);
    QFETCH(qreal, points);
    QFETCH(bool, bold);
    QFETCH(bool, shown);
    QFETCH(bool, enabled);

    Fixture f;
    // Searches the whole tree below the window by object name, so a control is found in whichever
    // container it sits; the next check then ties it to the right one.
    auto *control = f.window.findChild<QWidget *>(name);
    QVERIFY(control);
    QCOMPARE(control->parentWidget()->objectName(), parent);
    // Picture1's single-line border takes one pixel; places count from inside it.
    const QPoint inside = parent == QLatin1String("Picture1") ? QPoint(1, 1) : QPoint(0, 0);
    // For ProgressBar1 the twips give 120, 240 and the border makes it 121, 241. Children of
    // fraComm get no such shift: Label1 is expected at exactly 24, 32.
    QCOMPARE(control->geometry(), place.translated(inside));
    QCOMPARE(captionOf(control), caption);
    if (!family.isEmpty()) {
        QCOMPARE(control->font().family(), family);
        QCOMPARE(control->font().pointSizeF(), points);
        QCOMPARE(control->font().bold(), bold);
        // The Windows names resolve to a font this system has.
        const QString real = QFontInfo(control->font()).family();
        QVERIFY2(real == QLatin1String("Liberation Sans") || real == QLatin1String("DejaVu Sans"),
                 qPrintable(real));
    }
    // isHidden() looks at the control's own state. isVisible() would be false for Label1 or cmdOk
    // as well, since their panel is still hidden although they themselves are not.
    QCOMPARE(control->isHidden(), !shown);
    QCOMPARE(control->isEnabled(), enabled);

    // The caption fits its control on one line (lblStatus wraps and is refilled before it is shown).
    if (!caption.isEmpty() && name != QLatin1String("lblStatus")) {
        const QFontMetrics metrics(control->font());
        // The combo box loses 2 pixels on the left and 20 on the right for its frame and arrow. Of
        // its 161 pixels the text may use 139; the other controls may use their full width.
        const QRect room =
            qobject_cast<QComboBox *>(control) ? control->rect().adjusted(2, 0, -20, 0) : control->rect();
        QVERIFY2(metrics.horizontalAdvance(caption) <= room.width(),
                 qPrintable(QStringLiteral("%1 wide, %2 available")
                                .arg(metrics.horizontalAdvance(caption))
                                .arg(room.width())));
        QVERIFY2(
            metrics.height() <= room.height(),
            qPrintable(QStringLiteral("%1 high, %2 available").arg(metrics.height()).arg(room.height())));
    }
}

// The window is checked right after it is built, before the event loop turns, so Timer2 cannot
// have fired and the list is still in its first state.
void TestMainWindow::timersStartAsStored() {
    Fixture f;
    auto *timer2 = f.window.findChild<QTimer *>(QStringLiteral("Timer2"));
    auto *timer1 = f.window.findChild<QTimer *>(QStringLiteral("Timer1"));
    QVERIFY(timer2 && timer1);
    QCOMPARE(timer2->interval(), 500);
    QVERIFY(timer2->isActive());
    QCOMPARE(timer1->interval(), 200);
    // Timer1 stands still until it is needed, and uploadBoxes checks that it is stopped again
    // after an upload.
    QVERIFY(!timer1->isActive());
    // Both times are fixed: a coarse timer may fire up to 5 % early.
    QCOMPARE(timer2->timerType(), Qt::PreciseTimer);
    QCOMPARE(timer1->timerType(), Qt::PreciseTimer);
    QVERIFY(!f.window.ProgressBar1->isTextVisible());
    QCOMPARE(f.window.ProgressBar1->maximum(), 100);
    QCOMPARE(f.window.ProgressBar1->orientation(), Qt::Horizontal);
    QVERIFY(f.window.Combo1->isEditable());
    // The list has no entries yet; the text "Combo1" that the field shows is only its first
    // caption and belongs to no entry.
    QCOMPARE(f.window.Combo1->count(), 0);
    // Without this, Enter in the field would add the typed text as a new entry, and the list would
    // offer a port that no scan has found.
    QCOMPARE(f.window.Combo1->insertPolicy(), QComboBox::NoInsert);
    // The mask leaves out the vertical part of the alignment, so this check says nothing about it.
    QCOMPARE(f.window.lblStatus->alignment() & Qt::AlignHorizontal_Mask, Qt::AlignHCenter);
    QVERIFY(f.window.lblStatus->wordWrap());
    // The status label paints its own background. The three caption labels checked below do not,
    // so the picture behind them shows through.
    QVERIFY(f.window.lblStatus->autoFillBackground());
    QCOMPARE(f.window.lblStatus->frameShape(), QFrame::Box);
    QCOMPARE(f.window.Label2->alignment() & Qt::AlignHorizontal_Mask, Qt::AlignLeft);
    QVERIFY(!f.window.Label2->wordWrap());
    for (QLabel *label : {f.window.Label1, f.window.Label2, f.window.Label3}) {
        QVERIFY(!label->autoFillBackground());
        QCOMPARE(label->palette().color(QPalette::WindowText), QColor(Qt::white));
    }
    // No mnemonic: an ampersand in the title shows as itself.
    QCOMPARE(f.window.Label3->textFormat(), Qt::PlainText);
    // The enhanced buttons carry their stored colours.
    for (QPushButton *b : {f.window.cmdLoad, f.window.cmdOk, f.window.cmdCancel, f.window.cmdQuestion}) {
        // Only looks for the colour as a piece of text, so the sheet may be arranged freely as
        // long as the colour keeps this exact spelling, spaces included.
        QVERIFY(b->styleSheet().contains(QLatin1String("rgb(15, 69, 255)")));
        QVERIFY(b->styleSheet().contains(QLatin1String("rgb(85, 85, 255)")));
    }
    QVERIFY(f.window.fraComm->styleSheet().contains(QLatin1String("rgb(121, 179, 255)")));
}

void TestMainWindow::layering() {
    Fixture f;
    // Labels lie beneath every other control of their container.
    const auto checkLabelsBeneath = [](QWidget *container) {
        // Qt keeps sibling widgets in children() from the bottom of the stack to the top. Labels
        // lie beneath the rest exactly when no label follows another kind of control, so one flag
        // is enough to check it.
        bool seenOther = false;
        for (QObject *child : container->children()) {
            auto *w = qobject_cast<QWidget *>(child);
            // Plain objects such as timers have no place in the stack, and a child that is a
            // window of its own is not stacked inside this container.
            if (!w || w->isWindow())
                continue;
            if (qobject_cast<QLabel *>(w))
                QVERIFY2(!seenOther, qPrintable(w->objectName()));
            else
                seenOther = true;
        }
    };
    checkLabelsBeneath(f.window.Picture1);
    checkLabelsBeneath(f.window.fraComm);

    // The panel's top edge cuts through the title band and hides its middle.
    const QPoint inTitleBand(300, 100);
    // Label3 covers x 9 to 641 and y 91 to 131, so the point 300, 100 lies on it. The panel opens
    // at 225, 97 and is 210 by 209 pixels, so it covers that point too, but not 100, 100. While
    // the panel is hidden, childAt() passes over it.
    QCOMPARE(f.window.Picture1->childAt(inTitleBand), f.window.Label3);
    // Called directly rather than clicked, because only the placing of the panel matters here.
    f.window.cmdLoad_Click();
    QCOMPARE(f.window.Picture1->childAt(inTitleBand), f.window.fraComm);
    // Beside the panel the title still shows.
    QCOMPARE(f.window.Picture1->childAt(QPoint(100, 100)), f.window.Label3);
}

void TestMainWindow::tabOrder() {
    Fixture f;
    // Only these names count. The focus chain also holds widgets that Qt makes itself, such as the
    // field inside the combo box, and those have to stay out of the comparison.
    const QStringList controls{"Picture1",  "cmdLoad",      "fraComm", "Label1",      "Combo1", "cmdOk",
                               "cmdCancel", "ProgressBar1", "Label2",  "cmdQuestion", "Label3", "lblStatus"};
    QStringList order;
    QWidget *w = f.window.cmdLoad;
    // The focus chain is a ring, so the walk ends when it is back at cmdLoad. The test comes after
    // the step because start and end are the same widget. Hidden widgets are in the ring too, so
    // the panel's controls appear although the panel is closed.
    do {
        if ((w->focusPolicy() & Qt::TabFocus) && controls.contains(w->objectName()))
            order << w->objectName();
        w = w->nextInFocusChain();
    } while (w != f.window.cmdLoad);
    QCOMPARE(order, (QStringList{"cmdLoad", "Combo1", "cmdOk", "cmdCancel", "cmdQuestion"}));
}

void TestMainWindow::pointingHandOverLoadAndHelpOnly() {
    Fixture f;
    // The expected shape depends on whether the hand picture is built into this program; without
    // it the system's pointing hand is expected instead.
    const Qt::CursorShape hand =
        QFile::exists(Looks::HandResource) ? Qt::BitmapCursor : Qt::PointingHandCursor;
    QCOMPARE(f.window.cmdLoad->cursor().shape(), hand);
    QCOMPARE(f.window.cmdQuestion->cursor().shape(), hand);
    if (hand == Qt::BitmapCursor)
        QCOMPARE(f.window.cmdLoad->cursor().hotSpot(), QPoint(11, 0)); // the fingertip
    // A widget without a cursor of its own reports its parent's. These two checks therefore also
    // fail if the hand is ever set on the panel or the whole window.
    QCOMPARE(f.window.cmdOk->cursor().shape(), Qt::ArrowCursor);
    QCOMPARE(f.window.cmdCancel->cursor().shape(), Qt::ArrowCursor);
}

// The window is not shown here: its position has to be set by the time the constructor returns.
void TestMainWindow::placedByTheLoadRuleOnThisScreen() {
    ScriptedDialogs dialogs;
    frmMainMenu window(&dialogs);
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    // The offscreen screen is wider than the window: centred, the half pixel rounded by the window system.
    QVERIFY(screen.width() > 651);
    // The sum is done in twips and then turned into pixels. On a screen 800 pixels wide, 12000
    // less 9765 leaves 2235, half of that is 1117.5, and the left edge comes to 74.5. A window can
    // sit only at 74 or 75, hence the half pixel of tolerance.
    const double left = (screen.width() * 15.0 - 9765.0) / 2.0 / 15.0;
    const double top = (screen.height() * 15.0 - 6930.0) / 2.0 / 15.0;
    QVERIFY(qAbs(window.pos().x() - screen.x() - left) <= 0.5);
    QVERIFY(qAbs(window.pos().y() - screen.y() - top) <= 0.5);
}

void TestMainWindow::scanListsPortsInOrderAfterHalfASecond() {
    PtyPair com3, com7;
    QVERIFY(com3.isValid() && com7.isValid());
    // A regular file is no serial port and is not listed.
    QTemporaryDir dir;
    QFile plain(dir.filePath(QStringLiteral("plain")));
    QVERIFY(plain.open(QIODevice::WriteOnly));
    plain.close();
    // The numbers are given out of order on purpose: 7, 3, 5 has to come back as 3, 7, sorted by
    // number and without the regular file at 5.
    PortMapGuard map(
        QStringLiteral("7=%1,3=%2,5=%3").arg(com7.slavePath(), com3.slavePath(), plain.fileName()));

    Fixture f;
    QElapsedTimer clock;
    // The clock starts after the window has already started its 500 ms timer, so it may read a
    // little less than 500 when the list fills. That is why 450 is the lower limit below.
    clock.start();
    // No event has been handled since the window was built, so the scan cannot have run.
    QCOMPARE(f.window.Combo1->count(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(f.window.Combo1->count(), 2, 3000);
    QVERIFY(clock.elapsed() >= 450);
    QCOMPARE(itemsOf(f.window.Combo1), (QStringList{entry(3, com3), entry(7, com7)}));
    QCOMPARE(f.window.Combo1->currentIndex(), 0);
    QCOMPARE(f.window.Combo1->currentText(), entry(3, com3));
    QVERIFY(f.window.cmdLoad->isEnabled());
    QVERIFY(f.window.lblStatus->isHidden());
    // A scan that finds ports leaves the number as it was; listing a port does not choose it.
    QCOMPARE(f.window.CommPortNumber, qint16(1));
    // The timer scans no more; opening the panel does.
    QVERIFY(!f.window.Timer2->isActive());
    // The longer interval is already set although the timer is stopped, so a later start would
    // wait 10 s and not half a second.
    QCOMPARE(f.window.Timer2->interval(), 10000);
}

void TestMainWindow::scanFindingNothingShowsMessageAndRescans() {
    Fixture f;
    // Runs the scan directly instead of waiting half a second for the timer. Many tests below do
    // the same.
    f.window.Timer2_Timer();
    const QString message = "\r\nNo COM PORT was detected.  \r\n\r\nTo use this program to load a .HEX file "
                            "onto a Valdrenna machine it "
                            "will be necessary to connect a RS-232 cable.\r\n\r\nThis can be through a "
                            "normal RS-232 port or by using a "
                            "USB to RS-232 cable.";
    QCOMPARE(f.window.lblStatus->text(), message);
    QVERIFY(f.window.lblStatus->isVisible());
    QVERIFY(!f.window.cmdLoad->isEnabled());
    QVERIFY(f.window.cmdLoad->isVisible());
    QCOMPARE(f.window.Combo1->count(), 0);
    // The scan also clears the field, so the first text "Combo1" cannot be taken for a port.
    QCOMPARE(f.window.Combo1->currentText(), QString());
    QCOMPARE(f.window.CommPortNumber, qint16(0));
    // The next scan comes 10 s after this one.
    QVERIFY(f.window.Timer2->isActive());
    QCOMPARE(f.window.Timer2->interval(), 10000);
    // The remaining time shows that the timer was started anew by this scan. With the old half
    // second still running it could not be above 9000.
    QVERIFY(f.window.Timer2->remainingTime() > 9000);

    // A disabled button raises no click.
    QTest::mouseClick(f.window.cmdLoad, Qt::LeftButton);
    QVERIFY(f.window.fraComm->isHidden());
    QVERIFY(f.window.cmdLoad->isVisible());

    // And nothing again: the message stays, scanning goes on.
    f.window.Timer2_Timer();
    QCOMPARE(f.window.lblStatus->text(), message);
    QVERIFY(f.window.Timer2->isActive());
}

void TestMainWindow::laterScanThatFindsAPortLeavesPortNumberAtZero() {
    Fixture f;
    f.window.Timer2_Timer();
    QCOMPARE(f.window.CommPortNumber, qint16(0));

    PtyPair adapter;
    // One device under two numbers is listed twice. The numbers are compared as numbers: as text,
    // "12" would come before "2".
    PortMapGuard map(QStringLiteral("12=%1,2=%1").arg(adapter.slavePath()));
    f.window.Timer2_Timer();
    QCOMPARE(itemsOf(f.window.Combo1), (QStringList{entry(2, adapter), entry(12, adapter)}));
    QCOMPARE(f.window.Combo1->currentText(), entry(2, adapter));
    QVERIFY(f.window.lblStatus->isHidden());
    QVERIFY(f.window.cmdLoad->isEnabled());
    // The scan gives back the list and the button but not the port number. It stays at 0 until a
    // port test passes, as okAfterFailedTestStartsTheDownload shows.
    QCOMPARE(f.window.CommPortNumber, qint16(0));
    QVERIFY(!f.window.Timer2->isActive());
}

// The no-port message says where the map is wrong; the built-in devices are never tried instead.
void TestMainWindow::portMapThatCannotBeReadOffersNoPort() {
    QTemporaryDir dir;
    const QString ini = dir.filePath(QStringLiteral("corvane.ini"));
    {
        // The inner block closes the file at its end, so its text is on the disk before the window
        // reads it.
        QFile file(ini);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("[ports]\nCOM5=/dev/serial/by-id/usb-lab-3\n");
    }
    // The guard is set up first, then the variable is removed altogether, so that the map is taken
    // from the settings file and not from the environment.
    PortMapGuard keep(QString{});
    qunsetenv("CORVANE_PORT_MAP");
    PortMap::setSettingsFilePath(ini);
    Fixture f;
    f.window.Timer2_Timer();
    // Put back right after the scan and before the first check. A failing check leaves the
    // function at once, and the tests after it would otherwise go on reading this file.
    PortMap::setSettingsFilePath(QString());

    QCOMPARE(
        f.window.lblStatus->text(),
        frmMainMenu::noPortMessage() + QStringLiteral("\r\n\r\nThe port map cannot be used: ") + ini +
            QStringLiteral(", line 2: \"COM5=\" is not understood: write the number alone, as in \"5=\"."));
    QVERIFY(f.window.lblStatus->isVisible());
    QCOMPARE(f.window.Combo1->count(), 0);
    QVERIFY(!f.window.cmdLoad->isEnabled());
}

// Devices that are there but refused to this user: the no-port message says so, after its usual text;
// one port that opens is enough for the list, as before. The access check stands in for another user.
void TestMainWindow::devicesThisUserMayNotOpenAreNamed() {
    PtyPair com3, com5;
    QVERIFY(com3.isValid() && com5.isValid());
    PortMapGuard map(
        QStringLiteral("3=%1,5=%2,9=/nonexistent/corvane-port").arg(com3.slavePath(), com5.slavePath()));
    // The check below holds this list by reference, so taking a path out of it later changes what
    // the scan sees without setting a new check.
    QStringList refused{com3.slavePath(), com5.slavePath()};
    // Answers with an error number as the system does: EACCES for a path on the list, 0 for
    // another path that exists and ENOENT for one that does not.
    DeviceAccess::setCheck([&refused](const QString &path) {
        return refused.contains(path) ? EACCES : QFile::exists(path) ? 0 : ENOENT;
    });
    // Resets the check on every way out, failed checks included. It is declared after the list, so
    // it runs before the list the check refers to is destroyed.
    const auto restore = qScopeGuard([] { DeviceAccess::setCheck({}); });

    Fixture f;
    f.window.Timer2_Timer();
    const QString user = DeviceAccess::userName();
    // COM9 is in the map but its device does not exist, so the text names only COM3 and COM5. The
    // user name is put in at each %1, three times in all.
    QCOMPARE(f.window.lblStatus->text(),
             frmMainMenu::noPortMessage() +
                 QStringLiteral("\r\n\r\nSerial ports were found, but the user %1 may not open them: COM3 "
                                "(%2), COM5 (%3).\r\n\r\nThe user %1 is not in the serial group dialout. To "
                                "fix it: sudo usermod -aG dialout %1, then log out and log in again.")
                     .arg(user, com3.slavePath(), com5.slavePath()));
    QVERIFY(f.window.lblStatus->isVisible());
    QVERIFY(!f.window.cmdLoad->isEnabled());
    QCOMPARE(f.window.Combo1->count(), 0);
    QVERIFY(f.window.Timer2->isActive());

    // Once the user may open one of them, it is listed and the message goes.
    refused.removeOne(com5.slavePath());
    f.window.Timer2_Timer();
    // COM3 is still refused at this point, but with one port that opens, the list replaces the
    // message and the refused port is no longer mentioned.
    QCOMPARE(itemsOf(f.window.Combo1), QStringList{entry(5, com5)});
    QVERIFY(f.window.lblStatus->isHidden());
    QVERIFY(f.window.cmdLoad->isEnabled());
}

// An entry dropped or overruled is said on the status line, once.
void TestMainWindow::portMapWarningsOnTheStatusLineOnce() {
    PtyPair com3;
    // Two entries for the same number: the later one wins. The first leads nowhere, so an entry
    // for COM3 in the list proves that the second was used.
    PortMapGuard map(QStringLiteral("3=/nowhere,3=%1").arg(com3.slavePath()));
    Fixture f;
    f.window.Timer2_Timer();
    QCOMPARE(itemsOf(f.window.Combo1), QStringList{entry(3, com3)});
    QVERIFY(f.window.Label2->isVisible());
    QCOMPARE(
        f.window.Label2->text(),
        QStringLiteral("Port map: CORVANE_PORT_MAP, entry 2: COM3 is given twice (also at entry 1): this one "
                       "counts."));
    // The label is hidden by hand so that the Load press, which scans again with the same map,
    // would have to show it anew if the warning were repeated.
    f.window.Label2->hide();
    QTest::mouseClick(f.window.cmdLoad, Qt::LeftButton);
    QVERIFY(f.window.Label2->isHidden());
}

void TestMainWindow::panelOpensAndClosesKeepingListAndSelection() {
    PtyPair com3, com7;
    PortMapGuard map(QStringLiteral("3=%1,7=%2").arg(com3.slavePath(), com7.slavePath()));
    Fixture f;
    f.window.Timer2_Timer();
    f.window.Combo1->setCurrentIndex(1);

    QTest::mouseClick(f.window.cmdLoad, Qt::LeftButton);
    QVERIFY(f.window.fraComm->isVisible());
    QVERIFY(f.window.cmdLoad->isHidden());
    // The open panel's place in twips, plus the one pixel of Picture1's border: 224, 96 becomes
    // 225, 97.
    const QRect panel = pixels(3360, 1440, 3150, 3135).translated(1, 1);
    QCOMPARE(f.window.fraComm->geometry(), panel);

    QTest::mouseClick(f.window.cmdCancel, Qt::LeftButton);
    QVERIFY(f.window.fraComm->isHidden());
    QVERIFY(f.window.cmdLoad->isVisible());

    QTest::mouseClick(f.window.cmdLoad, Qt::LeftButton);
    QCOMPARE(f.window.fraComm->geometry(), panel);
    QCOMPARE(itemsOf(f.window.Combo1), (QStringList{entry(3, com3), entry(7, com7)}));
    QCOMPARE(f.window.Combo1->currentText(), entry(7, com7));
    // Opening the panel and cancelling it neither test nor choose a port, so the number keeps its
    // first value.
    QCOMPARE(f.window.CommPortNumber, qint16(1));
    QVERIFY(f.dialogs.boxes.isEmpty());
    QVERIFY(!f.window.MSComm1->PortOpen());
}

void TestMainWindow::panelScansAgainKeepingTheChosenPort() {
    PtyPair com2, com3, com7;
    PortMapGuard map(QStringLiteral("3=%1,7=%2").arg(com3.slavePath(), com7.slavePath()));
    Fixture f;
    f.window.Timer2_Timer();
    f.window.Combo1->setCurrentIndex(1);
    // Changes the variable directly while the guard above is in force, so that the map can change
    // several times within one test and one window.
    const auto setMap = [](const QString &text) { qputenv("CORVANE_PORT_MAP", text.toLocal8Bit()); };

    // A cable plugged in after the scan is offered, and the choice stays on its port.
    setMap(QStringLiteral("2=%1,3=%2,7=%3").arg(com2.slavePath(), com3.slavePath(), com7.slavePath()));
    QTest::mouseClick(f.window.cmdLoad, Qt::LeftButton);
    QVERIFY(f.window.fraComm->isVisible());
    QCOMPARE(itemsOf(f.window.Combo1), (QStringList{entry(2, com2), entry(3, com3), entry(7, com7)}));
    QCOMPARE(f.window.Combo1->currentText(), entry(7, com7));
    // COM2 comes in ahead of the others, so the chosen port moves from index 1 to index 2. A scan
    // that kept the index and not the port would now point at COM3.
    QCOMPARE(f.window.Combo1ListIndex(), 2);
    QTest::mouseClick(f.window.cmdCancel, Qt::LeftButton);

    // The chosen port gone: it stays chosen, marked as not found, among the ports that are there.
    setMap(QStringLiteral("2=%1,3=%2").arg(com2.slavePath(), com3.slavePath()));
    QTest::mouseClick(f.window.cmdLoad, Qt::LeftButton);
    const QString com7Gone = QStringLiteral("COM7  (not found)");
    QCOMPARE(itemsOf(f.window.Combo1), (QStringList{entry(2, com2), entry(3, com3), com7Gone}));
    QCOMPARE(f.window.Combo1ListIndex(), 2);
    // The missing port keeps its place by number and stays chosen. If the choice fell to a
    // neighbour instead, OK would upload to a port the operator did not pick.
    QCOMPARE(f.window.Combo1->currentText(), com7Gone);
    QTest::mouseClick(f.window.cmdCancel, Qt::LeftButton);
    QCOMPARE(f.window.CommPortNumber, qint16(1));

    // Another port chosen: the next Load offers only what is there.
    f.window.Combo1->setCurrentIndex(1);
    QTest::mouseClick(f.window.cmdLoad, Qt::LeftButton);
    // The mark for a missing port is kept only while that port is chosen; with COM3 chosen, the
    // scan drops COM7 from the list.
    QCOMPARE(itemsOf(f.window.Combo1), (QStringList{entry(2, com2), entry(3, com3)}));
    QCOMPARE(f.window.Combo1ListIndex(), 1);
    QTest::mouseClick(f.window.cmdCancel, Qt::LeftButton);

    // Every port gone: no panel; the window says so and looks again every 10 s until one is back.
    setMap(QString());
    // COM3 was chosen, yet it is not kept as "not found" here: with no port left at all, the list
    // is emptied and the no-port message takes over.
    QTest::mouseClick(f.window.cmdLoad, Qt::LeftButton);
    QVERIFY(f.window.fraComm->isHidden());
    QVERIFY(f.window.cmdLoad->isVisible());
    QVERIFY(!f.window.cmdLoad->isEnabled());
    QVERIFY(f.window.lblStatus->isVisible());
    QCOMPARE(f.window.lblStatus->text(), frmMainMenu::noPortMessage());
    QCOMPARE(f.window.Combo1->count(), 0);
    QCOMPARE(f.window.CommPortNumber, qint16(0));
    QVERIFY(f.window.Timer2->isActive());
    QCOMPARE(f.window.Timer2->interval(), 10000);

    setMap(QStringLiteral("7=%1").arg(com7.slavePath()));
    // This scan stands for the one the timer would make after 10 s. It lists COM7 without a press
    // on Load, enables the button and stops the timer.
    f.window.Timer2_Timer();
    QCOMPARE(itemsOf(f.window.Combo1), QStringList{entry(7, com7)});
    QVERIFY(f.window.cmdLoad->isEnabled());
    QVERIFY(f.window.lblStatus->isHidden());
    QVERIFY(!f.window.Timer2->isActive());
    QVERIFY(f.dialogs.boxes.isEmpty());
}

// The closed list keeps its place on the panel; the open one shows whole entries.
void TestMainWindow::dropDownIsWideEnoughToRead() {
    PtyPair com3;
    PortMapGuard map(QStringLiteral("3=%1").arg(com3.slavePath()));
    Fixture f;
    f.window.Timer2_Timer();
    QTest::mouseClick(f.window.cmdLoad, Qt::LeftButton);
    const QRect closed = f.window.Combo1->geometry();

    const QString longest =
        QStringLiteral("COM12  ttyUSB7 \u00B7 USB-Serial Controller D \u00B7 S/N A50285BIXYZ");
    // The entry is added by hand, because a pseudo-terminal has no description and its entry would
    // be too short for this test. The width of the open list has to be worked out again after such
    // a change.
    f.window.Combo1->addItem(longest, 12);
    fitPopupToEntries(f.window.Combo1);
    f.window.Combo1->showPopup();
    QAbstractItemView *view = f.window.Combo1->view();
    QTRY_VERIFY(view->isVisible());
    // The entries are drawn in the list's own font.
    const int needed = f.window.Combo1->fontMetrics().horizontalAdvance(longest);
    // Makes sure the test can fail: if the entry fitted the closed list, the check after it would
    // prove nothing.
    QVERIFY2(needed > closed.width(), "the entry fits the closed list anyway");
    // The viewport is the part in which the entries are drawn, without the frame around it.
    QVERIFY2(view->viewport()->width() >= needed,
             qPrintable(QStringLiteral("%1 < %2").arg(view->viewport()->width()).arg(needed)));
    f.window.Combo1->hidePopup();
    QCOMPARE(f.window.Combo1->geometry(), closed);
}

namespace {

// Where the letters are in a row of a picture: the columns that differ much from the row's background
// (its most common colour), first to last.
QPair<int, int> inkColumns(const QImage &image, const QRect &row) {
    QHash<QRgb, int> counts;
    for (int y = row.top(); y <= row.bottom(); ++y)
        for (int x = row.left(); x <= row.right(); ++x)
            ++counts[image.pixel(x, y)];
    QRgb background = 0;
    int most = -1;
    // The letters cover far less of a row than the space around them, so the most frequent colour
    // is the background whatever the palette in use.
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
        if (it.value() > most) {
            most = it.value();
            background = it.key();
        }
    }
    const QColor bg(background);
    int first = -1;
    int last = -1;
    for (int x = row.left(); x <= row.right(); ++x) {
        for (int y = row.top(); y <= row.bottom(); ++y) {
            const QColor c = image.pixelColor(x, y);
            // Adds up the differences in red, green and blue, at most 765. The soft edges of
            // letters stay out: on white, a grey of 200 differs by 165 and is ignored, while a
            // grey of 180 differs by 225 and counts as ink.
            if (std::abs(c.red() - bg.red()) + std::abs(c.green() - bg.green()) +
                    std::abs(c.blue() - bg.blue()) >
                200) {
                if (first < 0)
                    first = x;
                // The columns are visited from left to right, so the latest one with ink is the
                // last one so far. One such pixel settles a column, hence the break.
                last = x;
                break;
            }
        }
    }
    return {first, last};
}

} // namespace

// The list reads like the field it opens from: its entries drawn at the same size (the window's own
// font), measured in the painted pixels; a long device server's entry shown whole in the list, and from
// its start (the COM number and the kind) in the field.
void TestMainWindow::dropDownReadsLikeItsField() {
    PtyPair com3;
    PortMapGuard map(QStringLiteral("3=%1,7=rfc2217://a-long-device-server-name.laboratory.example.org:4001")
                         .arg(com3.slavePath()));
    Fixture f;
    // The pictures taken below need a window that has really been painted.
    QVERIFY(QTest::qWaitForWindowExposed(&f.window));
    f.window.Timer2_Timer();
    QCOMPARE(f.window.Combo1->count(), 2);
    QTest::mouseClick(f.window.cmdLoad, Qt::LeftButton);
    QLineEdit *field = f.window.Combo1->lineEdit();

    // A long entry chosen: the field shows where it starts.
    f.window.Combo1->setCurrentIndex(1);
    // A line edit scrolls to keep its cursor in view. With the cursor at 0, a text too long for
    // the field shows its beginning and not its end.
    QCOMPARE(field->cursorPosition(), 0);
    f.window.Combo1->setCurrentIndex(0);
    QCOMPARE(field->cursorPosition(), 0);
    // Gives the field time to be painted with the entry just chosen before the picture is taken.
    QTest::qWait(50);

    const QImage window = f.window.screen()->grabWindow(f.window.winId()).toImage();
    // The field's rectangle is turned into the window's coordinates, because the picture is one of
    // the whole window.
    const QRect fieldRect(field->mapTo(&f.window, QPoint(0, 0)), field->size());
    // The row is cut in a little on each side so that the frame of the field is not taken for ink.
    const auto [fieldFirst, fieldLast] = inkColumns(window, fieldRect.adjusted(1, 2, -1, -2));
    QVERIFY(fieldFirst >= 0);
    // Both end columns belong to the text, hence the plus one: ink from column 5 to column 14 is
    // 10 pixels wide.
    const int fieldWidth = fieldLast - fieldFirst + 1;

    f.window.Combo1->showPopup();
    QAbstractItemView *view = f.window.Combo1->view();
    QTRY_VERIFY(view->isVisible());
    QTest::qWait(50);
    const QImage popup = view->screen()->grabWindow(view->window()->winId()).toImage();
    // visualRect() counts from the list's viewport, while the picture shows the whole popup
    // window, so the corner is mapped across. One pixel is cut off on each side to leave out the
    // edges of the row.
    const auto rowRect = [&](int row) {
        const QRect r = view->visualRect(view->model()->index(row, 0));
        return QRect(view->viewport()->mapTo(view->window(), r.topLeft()), r.size()).adjusted(1, 1, -1, -1);
    };
    const auto [firstCol, lastCol] = inkColumns(popup, rowRect(0));
    QVERIFY(firstCol >= 0);
    const int listWidth = lastCol - firstCol + 1;
    // Field and list show the same text, so the same font gives nearly the same width. Two pixels
    // are allowed for the drawing of the edges.
    QVERIFY2(qAbs(listWidth - fieldWidth) <= 2,
             qPrintable(QStringLiteral("\"%1\": %2 px in the list, %3 px in the field")
                            .arg(f.window.Combo1->itemText(0))
                            .arg(listWidth)
                            .arg(fieldWidth)));
    // The long entry whole, its last letter inside the list.
    const QString longest = f.window.Combo1->itemText(1);
    const auto [longFirst, longLast] = inkColumns(popup, rowRect(1));
    const int needed = QFontMetrics(f.window.Combo1->font()).horizontalAdvance(longest);
    // The advance width includes the small gaps before the first and after the last letter, so the
    // ink may be up to 3 pixels narrower. The second half rejects a text that runs into the right
    // edge of its row, where it would be cut off.
    QVERIFY2(longLast - longFirst + 1 >= needed - 3 && longLast < rowRect(1).right(),
             qPrintable(QStringLiteral("%1 px of %2, to %3 in %4")
                            .arg(longLast - longFirst + 1)
                            .arg(needed)
                            .arg(longLast)
                            .arg(rowRect(1).right())));
    f.window.Combo1->hidePopup();
}

void TestMainWindow::loadBeforeFirstScanShowsInitialText() {
    Fixture f;
    // Pressed before Timer2 has fired for the first time. The panel opens with the field as it was
    // built, since a scan that finds nothing would have cleared it.
    QTest::mouseClick(f.window.cmdLoad, Qt::LeftButton);
    QCOMPARE(f.window.Combo1->currentText(), QStringLiteral("Combo1"));
    // The text in the field matches no entry of the list, so there is no index for it.
    QCOMPARE(f.window.Combo1ListIndex(), -1);
    // "Combo1" has no number after its third character: port 0, which is no port.
    QTest::mouseClick(f.window.cmdOk, Qt::LeftButton);
    QCOMPARE(f.boxCaptions(), QStringList{"COMM ERROR"});
    QCOMPARE(f.dialogs.boxes[0].text,
             QStringLiteral("Invalid Port!!!\r\n\r\nCOM0 is not a serial port of this computer."));
    QCOMPARE(f.window.CommPortNumber, qint16(0));
    QVERIFY(f.window.fraComm->isVisible());
}

void TestMainWindow::commErrorBoxes_data() {
    QTest::addColumn<QString>("typed"); // empty: the scan's own first entry
    QTest::addColumn<bool>("holdCom3");
    QTest::addColumn<QString>("textPattern");   // the box's own text
    QTest::addColumn<QString>("reasonPattern"); // after a blank line; empty: none

    // The two short texts say neither which port nor why: the reason after them does.
    QTest::newRow("8002: no such port") << "COM9" << false << "^Invalid Port!!!$"
                                        << "^COM9 is not a serial port of this computer\\.$";
    QTest::newRow("8002: port 0") << "COMx" << false << "^Invalid Port!!!$"
                                  << "^COM0 is not a serial port of this computer\\.$";
    // Nothing is typed in this row: the port is the listed COM3, which a second control opens
    // before OK is pressed.
    QTest::newRow("8005: held by another") << "" << true << "^Port Already Open!!!$"
                                           << "^COM3 \\(\\S+\\) is already in use by another program\\. "
                                              "Close the other program, or choose another port\\.$";
    // The regular file is left out of the list by the scan, but its number can still be typed. It
    // then fails for a different reason than a number that is not in the map.
    QTest::newRow("other: not a serial device")
        << "COM5" << false
        << "^Error with Comm Port!!!  Please refer to the following description: COM5 \\(\\S+\\) is not a "
           "serial port\\. Error number is: 8011$"
        << "^Check the port map: the number must lead to a serial device\\.$";
    // The port number is a 16-bit value with 32767 as its largest, so 99999 does not fit. This box
    // has no second paragraph, hence the empty pattern.
    QTest::newRow("overflow") << "COM99999" << false
                              << "^Error with Comm Port!!!  Please refer to the following description: "
                                 "Overflow Error number is: 6$"
                              << "";
}

void TestMainWindow::commErrorBoxes() {
    QFETCH(QString, typed);
    QFETCH(bool, holdCom3);
    QFETCH(QString, textPattern);
    QFETCH(QString, reasonPattern);

    PtyPair com3;
    QTemporaryDir dir;
    QFile plain(dir.filePath(QStringLiteral("not-a-port")));
    QVERIFY(plain.open(QIODevice::WriteOnly));
    plain.close();
    PortMapGuard map(QStringLiteral("3=%1,5=%2").arg(com3.slavePath(), plain.fileName()));

    Fixture f;
    f.window.Timer2_Timer();
    QCOMPARE(itemsOf(f.window.Combo1), QStringList{entry(3, com3)});
    // A second control in this same process plays the other program. It is opened after the scan,
    // so COM3 is in the list and turns out to be taken only when OK tests it.
    MSComm other;
    if (holdCom3) {
        other.setCommPort(3);
        other.setPortOpen(true);
    }
    QTest::mouseClick(f.window.cmdLoad, Qt::LeftButton);
    if (!typed.isEmpty()) {
        f.typeIntoCombo(typed);
        QCOMPARE(f.window.Combo1->currentText(), typed);
        // Typing must not add an entry: COM3 stays the only one.
        QCOMPARE(f.window.Combo1->count(), 1);
    }
    QTest::mouseClick(f.window.cmdOk, Qt::LeftButton);

    QCOMPARE(f.dialogs.boxes.size(), 1);
    const ScriptedDialogs::Box box = f.dialogs.boxes[0];
    QCOMPARE(box.caption, QStringLiteral("COMM ERROR"));
    QCOMPARE(box.icon, Dialogs::Error);
    QCOMPARE(box.buttons, Dialogs::OkOnly);
    // A blank line separates the box's own text from the reason, so the two can be checked one by
    // one and a missing or extra paragraph shows in the count.
    const QStringList paragraphs = box.text.split(QStringLiteral("\r\n\r\n"));
    QVERIFY2(QRegularExpression(textPattern).match(paragraphs[0]).hasMatch(), qPrintable(box.text));
    if (reasonPattern.isEmpty())
        QCOMPARE(paragraphs.size(), 1);
    else
        QVERIFY2(paragraphs.size() == 2 && QRegularExpression(reasonPattern).match(paragraphs[1]).hasMatch(),
                 qPrintable(box.text));
    QCOMPARE(f.window.CommPortNumber, qint16(0));
    // Nothing was undone or retried: the panel stays, the load button stays hidden, no file was asked for.
    QVERIFY(f.window.fraComm->isVisible());
    QVERIFY(f.window.cmdLoad->isHidden());
    QVERIFY(f.dialogs.openRequests.isEmpty());
    QVERIFY(!f.window.MSComm1->PortOpen());
    // The failed port test must not take the port away from the control that holds it.
    if (holdCom3)
        QVERIFY(other.PortOpen());
}

void TestMainWindow::okAfterFailedTestStartsTheDownload() {
    PtyPair com3;
    PortMapGuard map(QStringLiteral("3=%1").arg(com3.slavePath()));
    Fixture f;
    f.window.Timer2_Timer();
    QTest::mouseClick(f.window.cmdLoad, Qt::LeftButton);
    f.typeIntoCombo(QStringLiteral("COM4"));
    QTest::mouseClick(f.window.cmdOk, Qt::LeftButton);
    QCOMPARE(f.boxCaptions(), QStringList{"COMM ERROR"});
    QCOMPARE(f.window.CommPortNumber, qint16(0));

    // Back to the listed entry; the file dialog is then cancelled.
    f.window.Combo1->setCurrentIndex(0);
    // Choosing the entry has to replace the typed "COM4" in the field, since that text is what OK
    // would otherwise test again.
    QCOMPARE(f.window.Combo1->currentText(), entry(3, com3));
    QTest::mouseClick(f.window.cmdOk, Qt::LeftButton);
    // The file dialog opens only after the port test has passed. The failed press before it asked
    // for no file, so this is the first request.
    QCOMPARE(f.dialogs.openRequests.size(), 1);
    QCOMPARE(f.dialogs.openRequests[0].fileName, QStringLiteral("*.hex"));
    QCOMPARE(f.dialogs.openRequests[0].title, QStringLiteral("Browse for file to download..."));
    QCOMPARE(f.boxCaptions(), (QStringList{"COMM ERROR", "File Download"}));
    QCOMPARE(f.dialogs.boxes[1].text, QStringLiteral("No file will be downloaded."));
    // The passed test sets the number that the failed one had left at 0, and it stays set although
    // no file was chosen.
    QCOMPARE(f.window.CommPortNumber, qint16(3));
    QCOMPARE(f.window.MSComm1->CommPort(), qint16(3));
    QVERIFY(f.window.fraComm->isHidden());
    QVERIFY(f.window.cmdLoad->isVisible());
    QVERIFY(!f.window.MSComm1->PortOpen());
    // The port test sent nothing.
    QCOMPARE(com3.read(50), QByteArray());
}

void TestMainWindow::scanWaitsWhileADownloadRuns() {
    PtyPair com3;
    QTemporaryDir dir;
    const QString hex = dir.filePath(QStringLiteral("firmware.hex"));
    {
        QFile out(hex);
        QVERIFY(out.open(QIODevice::WriteOnly));
        // The same content goes up without a "File Check" box in uploadBoxes, so no question holds
        // up the upload here.
        out.write(HexGen::file(4));
    }
    // Kept in an optional so that the map can be taken away in the middle of the test, while the
    // window and its upload live on.
    std::optional<PortMapGuard> map(std::in_place, QStringLiteral("3=%1").arg(com3.slavePath()));
    Fixture f;
    f.dialogs.files = {hex};
    f.window.Timer2_Timer();
    const QString listed = f.window.Combo1->itemText(0);
    QTest::mouseClick(f.window.cmdLoad, Qt::LeftButton);
    QTest::mouseClick(f.window.cmdOk, Qt::LeftButton);
    // The file is read and checked in slices of the event loop's time: on a busy machine the upload
    // starts, and the port opens, a few turns later.
    QTRY_VERIFY_WITH_TIMEOUT(f.window.upload().isRunning(), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(f.window.MSComm1->PortOpen(), 10000);

    // The port goes from the map while the download waits: a scan now would find none, empty the list
    // and take the port number and the load button away.
    map.reset();
    PortMapGuard none(QString{});
    // Called directly, as the timer has been stopped since the first scan found a port.
    f.window.Timer2_Timer();
    // The scan has to leave everything alone while an upload runs, so what follows checks the
    // values from before it: port number, list, message, button and open port.
    QVERIFY(f.window.upload().isRunning());
    QCOMPARE(f.window.CommPortNumber, qint16(3));
    QCOMPARE(f.window.Combo1->count(), 1);
    QCOMPARE(f.window.Combo1->itemText(0), listed);
    QVERIFY(f.window.lblStatus->isHidden());
    QVERIFY(f.window.cmdLoad->isEnabled());
    QVERIFY(f.window.MSComm1->PortOpen());
    f.window.MSComm1->setPortOpen(false);
}

// Cancel closes the panel but does not put the earlier port number back. OK fails here because
// nothing was scanned and "Combo1" stands for port 0.
void TestMainWindow::cancelAfterFailedTestKeepsPortNumberZero() {
    Fixture f;
    QTest::mouseClick(f.window.cmdLoad, Qt::LeftButton);
    QTest::mouseClick(f.window.cmdOk, Qt::LeftButton);
    QCOMPARE(f.window.CommPortNumber, qint16(0));
    QTest::mouseClick(f.window.cmdCancel, Qt::LeftButton);
    QVERIFY(f.window.fraComm->isHidden());
    QVERIFY(f.window.cmdLoad->isVisible());
    QCOMPARE(f.window.CommPortNumber, qint16(0));
}

// An adapter unplugged after the scan: OK reports the port rather than uploading to another one.
void TestMainWindow::chosenPortGoneBeforeOk_data() {
    // The two flags say how the port goes away and when. In each row the operator has COM7 chosen
    // and COM3 is still there as the tempting wrong answer.
    QTest::addColumn<bool>("closeLine");  // the pseudo-terminal closed; else the number leaves the map
    QTest::addColumn<bool>("beforeLoad"); // gone before Load scans again; else while the panel is open

    QTest::newRow("unmapped, then Load") << false << true;
    QTest::newRow("line closed, then Load") << true << true;
    QTest::newRow("line closed with the panel open") << true << false;
}

void TestMainWindow::chosenPortGoneBeforeOk() {
    QFETCH(bool, closeLine);
    QFETCH(bool, beforeLoad);

    PtyPair com3, com7;
    // Taken while the pseudo-terminal is still open, since one way of losing the port closes it
    // later.
    const QString com7Path = com7.slavePath();
    std::optional<PortMapGuard> map(std::in_place,
                                    QStringLiteral("3=%1,7=%2").arg(com3.slavePath(), com7Path));
    Fixture f;
    f.window.Timer2_Timer();
    f.window.Combo1->setCurrentIndex(1);
    const QString listed = f.window.Combo1->currentText();
    // Closing the master side removes the device but leaves the number in the map. The other way
    // keeps the device and removes the number, with the old guard gone before the new one is made.
    const auto goAway = [&] {
        if (closeLine) {
            com7.closeMaster();
            return;
        }
        map.reset();
        map.emplace(QStringLiteral("3=%1").arg(com3.slavePath()));
    };

    if (beforeLoad)
        goAway();
    QTest::mouseClick(f.window.cmdLoad, Qt::LeftButton);
    if (!beforeLoad)
        goAway();
    QCOMPARE(f.window.Combo1->count(), 2);
    QCOMPARE(f.window.Combo1ListIndex(), 1);
    // Load scans again, so a port lost before it is marked. A port lost while the panel is open
    // keeps its old entry, because no scan has run since, and only OK finds out.
    QCOMPARE(f.window.Combo1->currentText(), beforeLoad ? QStringLiteral("COM7  (not found)") : listed);

    QTest::mouseClick(f.window.cmdOk, Qt::LeftButton);
    QCOMPARE(f.boxCaptions(), QStringList{"COMM ERROR"});
    QCOMPARE(f.dialogs.boxes[0].icon, Dialogs::Error);
    // Only the beginning is compared, because the reason after "COM7 " depends on how the port was
    // lost.
    QVERIFY2(f.dialogs.boxes[0].text.startsWith(QStringLiteral("Invalid Port!!!\r\n\r\nCOM7 ")),
             qPrintable(f.dialogs.boxes[0].text));
    QCOMPARE(f.window.CommPortNumber, qint16(0));
    // Shows that the test was made on the chosen COM7 and did not slip to COM3, the port still
    // there.
    QCOMPARE(f.window.MSComm1->CommPort(), qint16(7));
    QVERIFY(f.window.fraComm->isVisible());
    QVERIFY(f.window.cmdLoad->isHidden());
    QVERIFY(f.dialogs.openRequests.isEmpty());
    QVERIFY(!f.window.upload().isRunning());

    // The operator picks the port that is there: the upload starts on it (the file dialog is cancelled).
    f.window.Combo1->setCurrentIndex(0);
    QTest::mouseClick(f.window.cmdOk, Qt::LeftButton);
    QCOMPARE(f.dialogs.openRequests.size(), 1);
    QCOMPARE(f.boxCaptions(), (QStringList{"COMM ERROR", "File Download"}));
    QCOMPARE(f.window.CommPortNumber, qint16(3));
    QVERIFY(f.window.cmdLoad->isVisible());
}

// The upload's questions and endings as the window's boxes, on a line where nobody answers. The waits are
// cut short; the boxes are what is checked.
// A loopback plug that adds a byte to what it gives back: its copy of the "V" frame is no acceptance.
void TestMainWindow::damagedEchoIsNoAnswer() {
    PtyPair com3;
    // Sits on the master side of the pseudo-terminal and gives back what it receives with one
    // extra zero byte, so the echo is close to the frames that were sent but not equal to them.
    InstrumentReader loopback(com3.masterFd(), InstrumentReader::Fast,
                              InstrumentReader::loopback(QByteArray(1, '\0')));
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("firmware.hex"));
    {
        QFile out(path);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(HexGen::file(4));
    }
    PortMapGuard map(QStringLiteral("3=%1").arg(com3.slavePath()));
    Fixture f;
    f.dialogs.files = {path};
    // Divides each wait of the upload by 50, so one of 1000 ms takes 20 ms. The order of the steps
    // stays the same.
    f.window.upload().setWaitPlan([](Upload::Wait, qint32 ms) { return ms / 50; });
    f.window.Timer2_Timer();
    QTest::mouseClick(f.window.cmdLoad, Qt::LeftButton);
    QTest::mouseClick(f.window.cmdOk, Qt::LeftButton);
    // The window stays busy until the upload has ended and its boxes are done, so the boxes can be
    // compared after this without a further wait.
    QTRY_VERIFY_WITH_TIMEOUT(!f.window.busy(), 10000);

    QCOMPARE(f.boxCaptions(), QStringList{QStringLiteral("Upload Error")});
    // The text has to name the echo as the cause; a plain "did not answer" would send the operator
    // looking for the wrong fault.
    QVERIFY2(
        f.dialogs.boxes[0].text.startsWith(QStringLiteral("The upload was unsuccessful.\r\n\r\nOnly this "
                                                          "program's own frames came back from COM")),
        qPrintable(f.dialogs.boxes[0].text));
}

void TestMainWindow::uploadBoxes_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QList<int>>("answers");
    QTest::addColumn<QStringList>("captions");
    QTest::addColumn<bool>("sent"); // whether the file went on the line

    const QList<int> none;
    // Retry reads the file again and fails again, which gives the second "ERROR" box. Cancel then
    // ends the matter with the "File Download" box, and nothing is sent.
    QTest::newRow("empty file: Retry, then Cancel")
        << QByteArray() << QList<int>{Dialogs::vbRetry, Dialogs::vbCancel}
        << QStringList{"ERROR", "ERROR", "File Download"} << false;
    // No answer is scripted in this row, and the question then ends as No, which is also the
    // default button the box has to offer.
    QTest::newRow("not Intel HEX: No")
        << QByteArray("hello\r\n") << none << QStringList{"File Check", "File Download"} << false;
    // Yes sends the file although its check failed. The upload then ends like that of a good file
    // on a silent line.
    QTest::newRow("not Intel HEX: Yes, no reply") << QByteArray("hello\r\n") << QList<int>{Dialogs::vbYes}
                                                  << QStringList{"File Check", "Upload Error"} << true;
    QTest::newRow("no reply") << HexGen::file(4) << none << QStringList{"Upload Error"} << true;
}

void TestMainWindow::uploadBoxes() {
    QFETCH(QByteArray, content);
    QFETCH(QList<int>, answers);
    QFETCH(QStringList, captions);
    QFETCH(bool, sent);

    PtyPair com3;
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("firmware.hex"));
    {
        QFile out(path);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(content);
    }
    PortMapGuard map(QStringLiteral("3=%1").arg(com3.slavePath()));
    Fixture f;
    f.dialogs.files = {path};
    f.dialogs.answers = answers;
    f.window.upload().setWaitPlan([](Upload::Wait, qint32 ms) { return ms / 50; });
    f.window.Timer2_Timer();
    QTest::mouseClick(f.window.cmdLoad, Qt::LeftButton);
    QTest::mouseClick(f.window.cmdOk, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!f.window.busy(), 10000);

    QCOMPARE(f.boxCaptions(), captions);
    // as_const keeps the loop from detaching the shared list, which would copy it just to read it.
    for (const ScriptedDialogs::Box &box : std::as_const(f.dialogs.boxes)) {
        if (box.caption == QLatin1String("ERROR")) {
            QCOMPARE(box.icon, Dialogs::Warning);
            QCOMPARE(box.buttons, Dialogs::RetryCancel);
            // The name of the file and the error number are fixed parts of the text. The
            // description between them is left open.
            const QString start = QStringLiteral("There was an error reading ") + path +
                                  QStringLiteral(".\r\n\r\nPlease refer to the following description: ");
            QVERIFY2(box.text.startsWith(start) &&
                         box.text.contains(QLatin1String(" Error number is: 62\r\n\r\n")),
                     qPrintable(box.text));
        } else if (box.caption == QLatin1String("File Check")) {
            QCOMPARE(box.icon, Dialogs::Warning);
            QCOMPARE(box.buttons, Dialogs::YesNoDefaultNo);
            QVERIFY2(box.text.startsWith(path +
                                         QStringLiteral(" is not a valid Intel HEX file.\r\n\r\nLine 1: ")) &&
                         box.text.endsWith(QLatin1String(".\r\n\r\nSend it to the machine anyway?")),
                     qPrintable(box.text));
        } else if (box.caption == QLatin1String("File Download")) {
            QCOMPARE(box.icon, Dialogs::Warning);
            QCOMPARE(box.buttons, Dialogs::OkOnly);
            QCOMPARE(box.text, QStringLiteral("No file will be downloaded."));
        } else {
            QCOMPARE(box.caption, QStringLiteral("Upload Error"));
            QCOMPARE(box.icon, Dialogs::Error);
            QCOMPARE(box.buttons, Dialogs::OkOnly);
            QVERIFY2(
                box.text.startsWith(QStringLiteral("The upload was unsuccessful.\r\n\r\nThe instrument on "
                                                   "COM3 \u00b7 %1 did not answer.")
                                        .arg(QFileInfo(com3.slavePath()).canonicalFilePath().mid(5))),
                qPrintable(box.text));
        }
    }
    // Whatever the ending: the window is ready for the next upload.
    QVERIFY(f.window.cmdLoad->isVisible());
    QVERIFY(f.window.Label2->isHidden());
    QVERIFY(f.window.ProgressBar1->isHidden());
    QVERIFY(!f.window.MSComm1->PortOpen());
    QVERIFY(!f.window.Timer1->isActive());
    // A failed or cancelled upload is no failed port test, so the number of the tested port stays.
    QCOMPARE(f.window.CommPortNumber, qint16(3));

    // What the line should have carried: one frame, the file without its line ends, then three
    // more frames. For "hello\r\n" the middle part is just "hello". The literal is split before
    // "B0" because a hex escape takes in every hex digit that follows: "\x02B0" would be read as
    // one character.
    const QByteArray expected = QByteArray("\x02P0\x04") + QByteArray(content).replace("\r\n", "") +
                                QByteArray("\x02+0\x04\x02"
                                           "B0\x04\x02V0\x04");
    // For a file that was not sent the line must have stayed silent altogether, without even the
    // opening frame.
    QCOMPARE(com3.readUntilQuiet(200, 3000), sent ? expected : QByteArray());
}

void TestMainWindow::closeAnsweredNoChangesNothing() {
    Fixture f;
    f.window.Timer2_Timer(); // nothing found: a rescan is pending
    const int remaining = f.window.Timer2->remainingTime();
    f.dialogs.answers = {Dialogs::vbNo};
    // close() returns false when the window refuses the close event, which is what the answer No
    // has to lead to.
    QVERIFY(!f.window.close());
    QCOMPARE(f.dialogs.boxes.size(), 1);
    QCOMPARE(f.dialogs.boxes[0].text, QStringLiteral("Do you want to shutdown this program?"));
    QCOMPARE(f.dialogs.boxes[0].caption, QStringLiteral("Shutdown"));
    QCOMPARE(f.dialogs.boxes[0].icon, Dialogs::Question);
    QCOMPARE(f.dialogs.boxes[0].buttons, Dialogs::YesNo);
    QCOMPARE(f.ends, 0);
    QVERIFY(f.window.isVisible());
    QVERIFY(f.window.Timer2->isActive());
    // The pending rescan just runs on: it is neither stopped nor put off, and the question may use
    // up at most one second of it.
    QVERIFY(f.window.Timer2->remainingTime() <= remaining);
    QVERIFY(f.window.Timer2->remainingTime() > remaining - 1000);
    QCOMPARE(f.window.CommPortNumber, qint16(0));
}

void TestMainWindow::closeAnsweredYesClosesThePortAndEnds() {
    PtyPair com3;
    PortMapGuard map(QStringLiteral("3=%1").arg(com3.slavePath()));
    Fixture f;
    f.window.MSComm1->setCommPort(3);
    f.window.MSComm1->setPortOpen(true);
    // Starts as true so that the last check also fails if the end action is never called.
    bool portOpenAtEnd = true;
    // Replaces the fixture's action to catch the state of the port at the very moment the program
    // would end. By then the port must be closed already; finding it closed later would not prove
    // the order.
    f.window.setEndAction([&] {
        ++f.ends;
        portOpenAtEnd = f.window.MSComm1->PortOpen();
    });
    f.dialogs.answers = {Dialogs::vbYes};
    f.window.close();
    QCOMPARE(f.dialogs.boxes.size(), 1);
    QCOMPARE(f.ends, 1);
    QVERIFY(!portOpenAtEnd);
}

void TestMainWindow::helpSheetPresentIsOpenedEachPress() {
    QTemporaryDir dir;
    QFile sheet(dir.filePath(helpSheetName));
    QVERIFY(sheet.open(QIODevice::WriteOnly));
    sheet.write("%PDF-1.4\n");
    sheet.close();

    Fixture f;
    f.window.setProgramFolder(dir.path());
    QTest::mouseClick(f.window.cmdQuestion, Qt::LeftButton);
    QTest::mouseClick(f.window.cmdQuestion, Qt::LeftButton);
    const QString path = dir.path() + QStringLiteral("/CORVANE HELP SHEET.pdf");
    // Each press opens the sheet anew, and the path is the full one in the program folder.
    QCOMPARE(f.opened, (QStringList{path, path}));
    QVERIFY(f.dialogs.boxes.isEmpty());
}

// No PDF viewer (or no xdg-open): the press says so and where the sheet is, instead of doing nothing.
void TestMainWindow::helpSheetWithoutViewerSaysWhereItIs() {
    QTemporaryDir dir;
    const QString path = dir.path() + QStringLiteral("/CORVANE HELP SHEET.pdf");
    QFile sheet(path);
    QVERIFY(sheet.open(QIODevice::WriteOnly));
    sheet.close();

    Fixture f;
    f.window.setProgramFolder(dir.path());
    // Replaces the fixture's opener, which reports success, with one that notes the path and
    // reports failure. The window then has to explain itself in a box.
    f.window.setDocumentOpener([&f](const QString &opened) {
        f.opened << opened;
        return false;
    });
    QTest::mouseClick(f.window.cmdQuestion, Qt::LeftButton);
    QCOMPARE(f.opened, QStringList{path});
    QCOMPARE(f.dialogs.boxes.size(), 1);
    QCOMPARE(f.dialogs.boxes[0].caption, QStringLiteral("HELP SHEET"));
    QCOMPARE(f.dialogs.boxes[0].buttons, Dialogs::OkOnly);
    QCOMPARE(f.dialogs.boxes[0].text,
             QStringLiteral("No program to open PDF files was found.\r\n\r\nThe help "
                            "sheet is here:\r\n") +
                 path +
                 QStringLiteral("\r\n\r\nInstall a PDF viewer, or open the file on "
                                "another computer."));
}

void TestMainWindow::helpSheetOpenerThatFails_data() {
    // With -1 no xdg-open is written at all, so the folder that makes up the whole PATH is empty.
    QTest::addColumn<int>("exitCode"); // of the desktop's opener; -1: there is none
    QTest::addColumn<QString>("box");  // the box's first line; empty: none

    QTest::newRow("opened") << 0 << "";
    // xdg-open finds no program for PDF files (a desktop without a viewer): it says "no method available".
    QTest::newRow("no program for PDF files") << 3 << "No program to open PDF files was found.";
    QTest::newRow("the viewer failed") << 4 << "The program for PDF files could not open the help sheet.";
    QTest::newRow("no xdg-open at all") << -1 << "No program to open PDF files was found.";
}

// The window's own opener: the desktop's xdg-open, started beside the window. How it ends decides
// whether the operator is told; the press itself returns at once.
void TestMainWindow::helpSheetOpenerThatFails() {
    QFETCH(int, exitCode);
    QFETCH(QString, box);

    QTemporaryDir dir;
    const QString sheet = dir.filePath(helpSheetName);
    {
        QFile file(sheet);
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    const QString bin = dir.filePath(QStringLiteral("bin"));
    QVERIFY(QDir().mkpath(bin));
    const QString given = dir.filePath(QStringLiteral("given"));
    if (exitCode >= 0) {
        QFile opener(bin + QStringLiteral("/xdg-open"));
        QVERIFY(opener.open(QIODevice::WriteOnly));
        // The opener's PATH is its own folder only: sleep by its full path. Its file may be read while
        // it is being written, so the test waits for the whole text.
        const QString sleep = QStandardPaths::findExecutable(QStringLiteral("sleep"));
        QVERIFY(!sleep.isEmpty());
        // The script sleeps 0.3 s, writes its first argument to the file and exits. The sleep
        // keeps it running beyond the mouse click, so a press that waited for it would be noticed.
        // The "%s" for printf is left alone by arg(), which replaces only numbered marks.
        opener.write(QStringLiteral("#!/bin/sh\n'%3' 0.3\nprintf '%s' \"$1\" > '%1'\nexit %2\n")
                         .arg(given)
                         .arg(exitCode)
                         .arg(sleep)
                         .toLocal8Bit());
        // The file has to be closed before it is started: Linux refuses to run a file that is
        // still open for writing.
        opener.close();
        QVERIFY(opener.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    }
    const QByteArray path = qgetenv("PATH");
    // Makes the folder made above the only place where programs are looked for, so that an
    // xdg-open installed on this computer cannot be started instead.
    qputenv("PATH", QFile::encodeName(bin));

    // Built without Fixture, because Fixture puts its own opener in place and this test is about
    // the one the window brings along. The end action is still replaced, to keep the test process
    // alive.
    ScriptedDialogs dialogs;
    frmMainMenu window(&dialogs);
    window.setEndAction([] {});
    window.setProgramFolder(dir.path());
    window.show();
    QTest::mouseClick(window.cmdQuestion, Qt::LeftButton);
    // Put back right after the click and before the next check, so that a failed check cannot
    // leave the narrowed PATH to the tests that follow.
    qputenv("PATH", path);
    QVERIFY(dialogs.boxes.isEmpty());
    if (exitCode >= 0) {
        // Gives an empty text while the script has not made the file yet, and the retry below goes
        // on until the whole path is there.
        const auto givenText = [&given] {
            QFile file(given);
            return file.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(file.readAll()) : QString();
        };
        QTRY_COMPARE_WITH_TIMEOUT(givenText(), sheet, 5000);
    }
    if (box.isEmpty()) {
        // That no box comes cannot be waited for as an event. The script has already written its
        // text and is about to exit, so half a second leaves time for its exit code to arrive and
        // for a wrong box to appear.
        QTest::qWait(500);
        QVERIFY(dialogs.boxes.isEmpty());
        return;
    }
    QTRY_COMPARE_WITH_TIMEOUT(dialogs.boxes.size(), 1, 5000);
    QCOMPARE(dialogs.boxes[0].caption, QStringLiteral("HELP SHEET"));
    QCOMPARE(dialogs.boxes[0].buttons, Dialogs::OkOnly);
    // Only the beginning is compared; it holds the reason for this row and the place of the sheet.
    QVERIFY2(
        dialogs.boxes[0].text.startsWith(box + QStringLiteral("\r\n\r\nThe help sheet is here:\r\n") + sheet),
        qPrintable(dialogs.boxes[0].text));
}

void TestMainWindow::helpSheetMissingShowsFullPath() {
    QTemporaryDir dir;
    // A folder of that name is no help sheet.
    QVERIFY(QDir(dir.path()).mkdir(helpSheetName + QStringLiteral("x")));
    Fixture f;
    f.window.setProgramFolder(dir.path());
    QTest::mouseClick(f.window.cmdQuestion, Qt::LeftButton);
    QCOMPARE(f.dialogs.boxes.size(), 1);
    QCOMPARE(f.dialogs.boxes[0].caption, QStringLiteral("FILE ERROR"));
    QCOMPARE(f.dialogs.boxes[0].icon, Dialogs::Error);
    QCOMPARE(f.dialogs.boxes[0].buttons, Dialogs::OkOnly);
    const QString path = dir.path() + QStringLiteral("/CORVANE HELP SHEET.pdf");
    QCOMPARE(f.dialogs.boxes[0].text, QStringLiteral("The following file does not exist.\r\n") + path);
    // The opener must not be called with a path that does not exist.
    QVERIFY(f.opened.isEmpty());

    // Put in place since: the next press opens it.
    QFile sheet(path);
    QVERIFY(sheet.open(QIODevice::WriteOnly));
    sheet.close();
    // The window looks for the file again at each press and does not remember that it was missing.
    // The count of boxes stays at 1, so no new one was shown.
    QTest::mouseClick(f.window.cmdQuestion, Qt::LeftButton);
    QCOMPARE(f.dialogs.boxes.size(), 1);
    QCOMPARE(f.opened, QStringList{path});
    QVERIFY(f.window.cmdQuestion->isVisible() && f.window.cmdQuestion->isEnabled());
}

void TestMainWindow::helpSheetLooksBesideTheExecutable() {
    Fixture f;
    // Without a call to setProgramFolder the window uses the folder of the running program, which
    // is the test program here.
    QCOMPARE(f.window.programFolder(), QCoreApplication::applicationDirPath());
    // With a real sheet in that folder the press would open it instead of showing the box, and the
    // check below would fail for no fault of the window.
    if (QFile::exists(QCoreApplication::applicationDirPath() + QStringLiteral("/CORVANE HELP SHEET.pdf")))
        QSKIP("a help sheet lies beside the test program");
    QTest::mouseClick(f.window.cmdQuestion, Qt::LeftButton);
    QCOMPARE(f.dialogs.boxes.size(), 1);
    QCOMPARE(f.dialogs.boxes[0].text, QStringLiteral("The following file does not exist.\r\n") +
                                          QCoreApplication::applicationDirPath() +
                                          QStringLiteral("/CORVANE HELP SHEET.pdf"));
}

void TestMainWindow::helpSheetBesideFirstThenInstalled_data() {
    QTest::addColumn<bool>("beside");
    QTest::addColumn<bool>("installed");
    QTest::addColumn<QString>("opened"); // under the prefix; empty: the box

    // The expected path is relative to the temporary prefix. A sheet beside the program wins over
    // an installed one, which the row "both" decides.
    QTest::newRow("beside only") << true << false << "bin/CORVANE HELP SHEET.pdf";
    QTest::newRow("installed only") << false << true << "share/corvane/CORVANE HELP SHEET.pdf";
    QTest::newRow("both") << true << true << "bin/CORVANE HELP SHEET.pdf";
    QTest::newRow("neither") << false << false << QString();
}

void TestMainWindow::helpSheetBesideFirstThenInstalled() {
    QFETCH(bool, beside);
    QFETCH(bool, installed);
    QFETCH(QString, opened);

    // An installed layout: the program in <prefix>/bin, its data in <prefix>/share/corvane.
    QTemporaryDir prefix;
    const QDir root(prefix.path());
    QVERIFY(root.mkpath(QStringLiteral("bin")) && root.mkpath(QStringLiteral("share/corvane")));
    // Creates an empty file. That is enough, since the opener of the fixture only notes the path.
    const auto put = [&](const QString &relative) {
        QFile sheet(root.filePath(relative));
        QVERIFY(sheet.open(QIODevice::WriteOnly));
    };
    if (beside)
        put(QStringLiteral("bin/") + helpSheetName);
    if (installed)
        put(QStringLiteral("share/corvane/") + helpSheetName);

    Fixture f;
    // Only the bin folder is told to the window; it has to find share/corvane from there by
    // itself.
    f.window.setProgramFolder(root.filePath(QStringLiteral("bin")));
    QTest::mouseClick(f.window.cmdQuestion, Qt::LeftButton);
    if (opened.isEmpty()) {
        QVERIFY(f.opened.isEmpty());
        QCOMPARE(f.boxCaptions(), QStringList{QStringLiteral("FILE ERROR")});
        // The box keeps naming the place beside the executable.
        QCOMPARE(f.dialogs.boxes[0].text, QStringLiteral("The following file does not exist.\r\n") +
                                              root.filePath(QStringLiteral("bin/")) + helpSheetName);
    } else {
        // The paths are compared as text, so an installed sheet must be handed over as
        // share/corvane under the prefix and not by way of "bin/..".
        QCOMPARE(f.opened, QStringList{root.filePath(opened)});
        QVERIFY(f.dialogs.boxes.isEmpty());
    }
}

// Makes the main function, which creates the application and runs the test class. The include
// after it is needed because a class with Q_OBJECT in a source file gets its generated code from
// there.
QTEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
