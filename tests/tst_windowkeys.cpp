// The window as an operator meets it beyond the boxes' own texts: the figure line under the bar, the reason
// after a box's text, the close confirmation during an upload, the file dialog's start folder, and the
// whole upload by keyboard alone. Offscreen; the instrument is a pseudo-terminal named through the port
// map, answered by a reader thread.
#include "fonts.h"
#include "frmmainmenu.h"
#include "hexgen.h"
#include "instrumentreader.h"
#include "looks.h"
#include "mscomm.h"
#include "portmap.h"
#include "ptypair.h"
#include "scripteddialogs.h"

#include <QComboBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>

namespace {

const QByteArray Accepting = QByteArray("\x02V1.0\x04");

// A port with an instrument behind it, a firmware file, and the window with scripted boxes.
struct Rig {
    QTemporaryDir dir;
    PtyPair com3;
    std::unique_ptr<InstrumentReader> instrument;
    std::unique_ptr<PortMapGuard> map;
    ScriptedDialogs dialogs;
    std::unique_ptr<frmMainMenu> window;
    QString path;

    explicit Rig(InstrumentReader::Answer answer, const QByteArray &content = HexGen::file(6)) {
        path = dir.filePath(QStringLiteral("firmware.hex"));
        QFile out(path);
        out.open(QIODevice::WriteOnly);
        out.write(content);
        out.close();
        instrument = std::make_unique<InstrumentReader>(com3.masterFd(), InstrumentReader::Fast, answer);
        map = std::make_unique<PortMapGuard>(QStringLiteral("3=%1").arg(com3.slavePath()));
        dialogs.files = {path};
        window = std::make_unique<frmMainMenu>(&dialogs);
        window->setEndAction([] {});
        // The paced waits a tenth as long: the countdowns still count.
        window->upload().setWaitPlan([](Upload::Wait, qint32 ms) { return ms / 10; });
        window->show();
        window->Timer2_Timer();
    }

    void start() {
        QTest::mouseClick(window->cmdLoad, Qt::LeftButton);
        QTest::mouseClick(window->cmdOk, Qt::LeftButton);
    }
    bool waitForEnd() {
        return QTest::qWaitFor([this] { return !window->busy(); }, 15000);
    }
    // How the window names the instrument: "COM3 \u00b7 pts/N".
    QString portLabel() const {
        return QStringLiteral("COM3 \u00b7 ") + QFileInfo(com3.slavePath()).canonicalFilePath().mid(5);
    }
};

} // namespace

class TestWindowKeys : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void figureLineFollowsTheUpload();
    void reasonAfterTheBoxText_data();
    void reasonAfterTheBoxText();
    void closeDuringAnUploadDefaultsToNo();
    void closeBoxFollowsTheUpload();
    void portIsNamedWhileItUploads();
    void fileDialogStartsInTheLastFolder();
    void controlsAreNamedAndReadable();
    void uploadByKeyboardAlone();

private:
    QTemporaryDir m_config;
};

void TestWindowKeys::initTestCase() {
    installFontSubstitutions();
    QApplication::setQuitOnLastWindowClosed(false);
    // The last folder goes to a settings file of this test's own, also when run outside CTest.
    PortMap::setSettingsFilePath(m_config.filePath(QStringLiteral("corvane.ini")));
}

void TestWindowKeys::figureLineFollowsTheUpload() {
    Rig rig(InstrumentReader::replyToV(Accepting), HexGen::file(40));
    frmMainMenu &w = *rig.window;
    // What the line says at each event, after the window has shown it.
    QStringList seen;
    const auto note = [&] {
        const QString text = w.lblFigures->isVisible() ? w.lblFigures->text() : QStringLiteral("(hidden)");
        if (seen.isEmpty() || seen.constLast() != text)
            seen << text;
    };
    connect(&w.upload(), &Upload::phaseChanged, &w, note);
    connect(&w.upload(), &Upload::progressed, &w, note);
    QTimer poll;
    connect(&poll, &QTimer::timeout, &w, note);
    poll.start(5);
    bool hiddenAtVerdict = false;
    rig.dialogs.onBox = [&](int) { hiddenAtVerdict = w.lblFigures->isHidden(); };
    rig.start();
    QVERIFY(rig.waitForEnd());
    poll.stop();

    QCOMPARE(rig.dialogs.boxes.size(), 1);
    QCOMPARE(rig.dialogs.boxes[0].caption, QStringLiteral("Upload Complete"));
    QVERIFY(hiddenAtVerdict);
    QVERIFY(w.lblFigures->isHidden());
    // Under the bar, as wide as it.
    QCOMPARE(w.lblFigures->geometry().left(), w.ProgressBar1->geometry().left());
    QVERIFY(w.lblFigures->geometry().top() >= w.ProgressBar1->geometry().bottom());

    const QString all = seen.join(QLatin1Char('\n'));
    const auto has = [&](const QString &pattern) {
        return QRegularExpression(pattern, QRegularExpression::MultilineOption).match(all).hasMatch();
    };
    QVERIFY2(has(QStringLiteral("^Waiting [123] s for the instrument to get ready$")), qPrintable(all));
    QVERIFY2(has(QStringLiteral("^Line 1 of 41 \u00b7 \\d+ % \u00b7 0:\\d\\d left$")), qPrintable(all));
    QVERIFY2(has(QStringLiteral("^Line 41 of 41 \u00b7 \\d+ % \u00b7 0:\\d\\d left$")), qPrintable(all));
    QVERIFY2(has(QStringLiteral("^Letting the instrument settle: [1-6] s$")), qPrintable(all));
    QVERIFY2(has(QStringLiteral("^Waiting for the instrument's answer$")), qPrintable(all));
    // In that order, and the line numbers never go back.
    const qsizetype ready = all.indexOf(QStringLiteral("to get ready"));
    const qsizetype line = all.indexOf(QStringLiteral("Line 1 of"));
    const qsizetype settle = all.indexOf(QStringLiteral("settle"));
    const qsizetype answer = all.indexOf(QStringLiteral("answer"));
    QVERIFY2(ready < line && line < settle && settle < answer, qPrintable(all));
    int last = 0;
    static const QRegularExpression lineNumber(QStringLiteral("^Line (\\d+) of"));
    for (const QString &text : std::as_const(seen)) {
        if (const QRegularExpressionMatch m = lineNumber.match(text); m.hasMatch()) {
            QVERIFY2(m.captured(1).toInt() >= last, qPrintable(all));
            last = m.captured(1).toInt();
        }
    }
}

void TestWindowKeys::reasonAfterTheBoxText_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QByteArray>("reply"); // what the instrument sends after the "V" frame
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QString>("text");

    const QString unsuccessful = QStringLiteral("The upload was unsuccessful.\r\n\r\n");
    QTest::newRow("rejected") << HexGen::file(4)
                              << QByteArray("\x02"
                                            "E rejected\x04")
                              << "Upload Error"
                              << unsuccessful +
                                     "The instrument on %port answered \"E rejected\": it did not take the "
                                     "firmware. Check that the file is meant for this instrument, "
                                     "then load it again.";
    QTest::newRow("silent")
        << HexGen::file(4) << QByteArray() << "Upload Error"
        << unsuccessful + "The instrument on %port did not answer. Check that it is switched on, that "
                          "the cable goes to it, and that it was ready for new firmware; then "
                          "load the file again.";
    QTest::newRow("empty file")
        << QByteArray() << QByteArray() << "ERROR"
        << "There was an error reading %path.\r\n\r\nPlease refer to the following "
           "description: Input past end of file Error number is: 62\r\n\r\nThe file "
           "firmware.hex is empty: it holds nothing to send. Check that it is the right "
           "file, or ask for the firmware file again.";
}

void TestWindowKeys::reasonAfterTheBoxText() {
    QFETCH(QByteArray, content);
    QFETCH(QByteArray, reply);
    QFETCH(QString, caption);
    QFETCH(QString, text);
    Rig rig(reply.isEmpty() ? InstrumentReader::Answer() : InstrumentReader::replyToV(reply), content);
    rig.start();
    QVERIFY(rig.waitForEnd());
    QVERIFY(!rig.dialogs.boxes.isEmpty());
    QCOMPARE(rig.dialogs.boxes[0].caption, caption);
    QCOMPARE(rig.dialogs.boxes[0].text, QString(text)
                                            .replace(QStringLiteral("%path"), rig.path)
                                            .replace(QStringLiteral("%port"), rig.portLabel()));
}

void TestWindowKeys::closeDuringAnUploadDefaultsToNo() {
    Rig rig(InstrumentReader::replyToV(Accepting), HexGen::file(20));
    frmMainMenu &w = *rig.window;
    bool asked = false;
    connect(&w.upload(), &Upload::progressed, &w, [&](const Upload::Progress &p) {
        if (p.line == 3 && !asked) {
            asked = true;
            rig.dialogs.answers.prepend(Dialogs::vbNo);
            QVERIFY(!w.close());
        }
    });
    rig.start();
    QVERIFY(rig.waitForEnd());
    QCOMPARE(rig.dialogs.boxes.size(), 2);
    const ScriptedDialogs::Box &during = rig.dialogs.boxes[0];
    QCOMPARE(during.caption, QStringLiteral("Shutdown"));
    QCOMPARE(during.icon, Dialogs::Question);
    QCOMPARE(during.buttons, Dialogs::YesNoDefaultNo);
    QCOMPARE(during.text,
             QStringLiteral("Do you want to shutdown this program?\r\n\r\nAn upload to %1 is "
                            "running. Closing now leaves the instrument without complete firmware, "
                            "and it may not start until the file is loaded again.")
                 .arg(rig.portLabel()));
    // No let the upload go on to its verdict.
    QCOMPARE(rig.dialogs.boxes[1].caption, QStringLiteral("Upload Complete"));

    // Outside an upload: the question alone, Yes the default.
    rig.dialogs.answers = {Dialogs::vbNo};
    QVERIFY(!w.close());
    QCOMPARE(rig.dialogs.boxes.last().text, QStringLiteral("Do you want to shutdown this program?"));
    QCOMPARE(rig.dialogs.boxes.last().buttons, Dialogs::YesNo);
}

// The confirmation asked during an upload is still open when the upload ends: it does not stay saying that
// an upload is running. It goes, and the plain question (Yes the default) takes its place.
void TestWindowKeys::closeBoxFollowsTheUpload() {
    Rig rig(InstrumentReader::replyToV(Accepting), HexGen::file(10));
    frmMainMenu &w = *rig.window;
    bool asked = false;
    bool closedByTheWindow = false;
    connect(&w.upload(), &Upload::progressed, &w, [&](const Upload::Progress &p) {
        if (p.line == 3 && !asked) {
            asked = true;
            // From an event of its own, as the window manager's close request comes.
            QTimer::singleShot(0, &w, [&] { QVERIFY(!w.close()); });
        }
    });
    rig.dialogs.onBox = [&](int index) {
        // The first confirmation is left open until something closes it.
        if (index == 0 && rig.dialogs.boxes[0].caption == QLatin1String("Shutdown"))
            closedByTheWindow = rig.dialogs.holdOpen(index, 20000);
    };
    rig.dialogs.answers = {Dialogs::vbOK, Dialogs::vbNo}; // the verdict's OK, then No to the plain question
    rig.start();
    QTRY_VERIFY_WITH_TIMEOUT(rig.dialogs.boxes.size() == 3, 20000);
    QVERIFY(!w.upload().isRunning());

    const auto &boxes = rig.dialogs.boxes;
    QCOMPARE(boxes[0].caption, QStringLiteral("Shutdown"));
    QCOMPARE(boxes[0].buttons, Dialogs::YesNoDefaultNo);
    QVERIFY(boxes[0].text.contains(QLatin1String("is running")));
    QVERIFY(closedByTheWindow);
    QCOMPARE(boxes[1].caption, QStringLiteral("Upload Complete"));
    QCOMPARE(boxes[2].caption, QStringLiteral("Shutdown"));
    QCOMPARE(boxes[2].text, QStringLiteral("Do you want to shutdown this program?"));
    QCOMPARE(boxes[2].buttons, Dialogs::YesNo);
    // No to the plain question: the window stays, ready for the next upload.
    QVERIFY(w.isVisible());
    QVERIFY(w.cmdLoad->isVisible());
}

// While the file goes out the window says which instrument it goes to, under the figures, in pixels the
// label has painted; the boxes' reasons name it the same way. Gone with the upload.
void TestWindowKeys::portIsNamedWhileItUploads() {
    Rig rig(InstrumentReader::Answer(), HexGen::file(40));
    frmMainMenu &w = *rig.window;
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QString shown;
    int paintedPixels = 0;
    connect(&w.upload(), &Upload::progressed, &w, [&](const Upload::Progress &p) {
        if (p.line != 20)
            return;
        shown = w.lblPort->isVisible() ? w.lblPort->text() : QString();
        QTimer::singleShot(50, &w, [&] {
            const QRect where(w.lblPort->mapTo(&w, QPoint(0, 0)), w.lblPort->size());
            const QImage image = w.screen()->grabWindow(w.winId()).toImage().copy(where);
            for (int y = 0; y < image.height(); ++y) {
                for (int x = 0; x < image.width(); ++x) {
                    const QColor c = image.pixelColor(x, y);
                    paintedPixels += c.red() > 200 && c.green() > 200 && c.blue() > 200;
                }
            }
        });
    });
    rig.start();
    QVERIFY(rig.waitForEnd());
    QCOMPARE(shown, rig.portLabel());
    // White letters over the dark picture.
    QVERIFY2(paintedPixels > 40, qPrintable(QString::number(paintedPixels)));
    // Under the figure line, the bar's width.
    QCOMPARE(w.lblPort->geometry().left(), w.lblFigures->geometry().left());
    QVERIFY(w.lblPort->geometry().top() >= w.lblFigures->geometry().bottom());
    QVERIFY(w.lblPort->isHidden());
    QCOMPARE(rig.dialogs.boxes.size(), 1);
    QVERIFY2(rig.dialogs.boxes[0].text.contains(
                 QStringLiteral("The instrument on %1 did not answer.").arg(rig.portLabel())),
             qPrintable(rig.dialogs.boxes[0].text));
}

void TestWindowKeys::fileDialogStartsInTheLastFolder() {
    const QString settings = m_config.filePath(QStringLiteral("corvane.ini"));
    QFile::remove(settings);
    {
        QFile file(settings);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("; the lab's ports\n[ports]\n3=/dev/pts/99\n");
    }
    Rig rig(InstrumentReader::replyToV(Accepting));
    rig.dialogs.files << QString(); // the second dialog is cancelled
    rig.start();
    QVERIFY(rig.waitForEnd());
    rig.start();
    QVERIFY(rig.waitForEnd());

    QCOMPARE(rig.dialogs.openRequests.size(), 2);
    QCOMPARE(rig.dialogs.openRequests[0].folder, QString());
    QCOMPARE(rig.dialogs.openRequests[1].folder, rig.dir.path());
    // The port map in the same file reads as it did.
    const PortMap::Map map = PortMap::fromSettingsFile(settings);
    QCOMPARE(map.table, (QMap<int, QString>{{3, QStringLiteral("/dev/pts/99")}}));
    QVERIFY(map.warnings.isEmpty());
    QFile file(settings);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(file.readAll().startsWith("; the lab's ports\n[ports]\n3=/dev/pts/99\n"));
}

void TestWindowKeys::controlsAreNamedAndReadable() {
    const PortMapGuard noPorts(QStringLiteral("99=/nonexistent/corvane-port"));
    ScriptedDialogs dialogs;
    frmMainMenu w(&dialogs);
    for (const char *name :
         {"ProgressBar1", "cmdLoad", "fraComm", "Label1", "Combo1", "cmdOk", "cmdCancel", "cmdQuestion",
          "lblStatus", "Label3", "Label2", "lblPortTest", "lblFigures", "lblPort"}) {
        auto *control = w.findChild<QWidget *>(QString::fromLatin1(name));
        QVERIFY2(control, name);
        QVERIFY2(!control->accessibleName().isEmpty(), name);
        QVERIFY2(!control->toolTip().isEmpty(), name);
    }
    // The panel's text on its light blue, and the buttons' white on both ends of their gradient.
    for (const QLabel *label : {w.Label1, w.lblPortTest}) {
        const double ratio =
            Looks::contrastRatio(label->palette().color(QPalette::WindowText), Looks::PanelFace);
        QVERIFY2(ratio >= 4.5, qPrintable(QStringLiteral("%1: %2").arg(label->objectName()).arg(ratio)));
    }
    for (const QColor &face : {Looks::ButtonDeep, Looks::ButtonLight})
        QVERIFY(Looks::contrastRatio(Qt::white, face) >= 4.5);
    // The measure itself, against the published extremes and the old panel.
    QCOMPARE(qRound(Looks::contrastRatio(Qt::black, Qt::white) * 10), 210);
    QCOMPARE(qRound(Looks::contrastRatio(Qt::white, Looks::PanelRim) * 10), 22);
}

// Tab, Enter and Escape only: open the panel and leave it, open it again, OK, and after the verdict Load
// has the focus for the next one.
void TestWindowKeys::uploadByKeyboardAlone() {
    Rig rig(InstrumentReader::replyToV(Accepting));
    frmMainMenu &w = *rig.window;
    w.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&w));
    const auto press = [](int key) {
        QWidget *focus = QApplication::focusWidget();
        QVERIFY(focus);
        QTest::keyClick(focus, Qt::Key(key));
    };
    const auto focusName = [] {
        return QApplication::focusWidget() ? QApplication::focusWidget()->objectName() : QString();
    };
    // Tab until Load has the focus: the window's first stop.
    for (int i = 0; i < 6 && focusName() != QLatin1String("cmdLoad"); ++i)
        press(Qt::Key_Tab);
    QCOMPARE(focusName(), QStringLiteral("cmdLoad"));

    press(Qt::Key_Return);
    QVERIFY(w.fraComm->isVisible());
    QCOMPARE(focusName(), QStringLiteral("Combo1"));
    press(Qt::Key_Escape);
    QVERIFY(w.fraComm->isHidden());
    QVERIFY(w.cmdLoad->isVisible());
    QCOMPARE(focusName(), QStringLiteral("cmdLoad"));

    press(Qt::Key_Enter);
    QVERIFY(w.fraComm->isVisible());
    press(Qt::Key_Tab);
    QCOMPARE(focusName(), QStringLiteral("cmdOk"));
    press(Qt::Key_Return);
    QVERIFY(w.fraComm->isHidden());
    QVERIFY(rig.waitForEnd());
    QCOMPARE(rig.dialogs.boxes.size(), 1);
    QCOMPARE(rig.dialogs.boxes[0].caption, QStringLiteral("Upload Complete"));
    QCOMPARE(rig.instrument->received().left(4), QByteArray("\x02P0\x04"));
    QCOMPARE(focusName(), QStringLiteral("cmdLoad"));
}

QTEST_MAIN(TestWindowKeys)
#include "tst_windowkeys.moc"
