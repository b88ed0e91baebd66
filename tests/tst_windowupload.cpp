// One whole upload driven through the real window, offscreen, against the virtual instrument on a
// pseudo-terminal: the scan finds the port, Load opens the panel, OK tests the port and downloads, the
// verdict box comes, the port is closed and Load is back.
#include "fonts.h"
#include "frmmainmenu.h"
#include "hexgen.h"
#include "instrumentprocess.h"
#include "mscomm.h"
#include "ptypair.h"
#include "scripteddialogs.h"

#include <QComboBox>
#include <QEventLoop>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

class TestWindowUpload : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void wholeUploadThroughTheWindow();
};

void TestWindowUpload::initTestCase() {
    installFontSubstitutions();
    QApplication::setQuitOnLastWindowClosed(false);
}

void TestWindowUpload::wholeUploadThroughTheWindow() {
    if (InstrumentProcess::program().isEmpty())
        QSKIP("the virtual instrument is not built (CORVANE_INSTRUMENT)");

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QByteArray hex = HexGen::file(20);
    const QString hexPath = dir.filePath(QStringLiteral("firmware.hex"));
    {
        QFile out(hexPath);
        QVERIFY(out.open(QIODevice::WriteOnly));
        QCOMPARE(out.write(hex), hex.size());
    }
    // A help sheet, to press the help button while the download waits.
    {
        QFile sheet(dir.filePath(QStringLiteral("CORVANE HELP SHEET.pdf")));
        QVERIFY(sheet.open(QIODevice::WriteOnly));
    }

    // The instrument reads like a 9600-baud line, so a pause in the stream shows as a gap there.
    InstrumentProcess instrument(dir.path());
    QVERIFY2(instrument.start({QStringLiteral("--rate"), QStringLiteral("960")}),
             qPrintable(instrument.output()));
    const PortMapGuard map(QStringLiteral("1=") + instrument.link);

    ScriptedDialogs dialogs;
    dialogs.files = {hexPath};
    // The operator asks to close the window mid-stream, holds the confirmation open a while, and
    // answers No.
    dialogs.answers = {Dialogs::vbNo};
    dialogs.onBox = [&](int index) {
        if (dialogs.boxes[index].caption != QLatin1String("Shutdown"))
            return;
        QEventLoop held;
        QTimer::singleShot(1500, &held, &QEventLoop::quit);
        held.exec();
    };
    frmMainMenu window(&dialogs);
    int ends = 0;
    window.setEndAction([&] { ++ends; });
    QStringList opened;
    window.setProgramFolder(dir.path());
    window.setDocumentOpener([&](const QString &path) {
        opened << path;
        return true;
    });
    window.show();

    // The first scan, from the window's own timer.
    QTRY_COMPARE_WITH_TIMEOUT(window.Combo1->count(), 1, 3000);
    QVERIFY2(window.Combo1->currentText().startsWith(QLatin1String("COM1  ")),
             qPrintable(window.Combo1->currentText()));
    QTest::mouseClick(window.cmdLoad, Qt::LeftButton);
    QVERIFY(window.fraComm->isVisible());

    // What the window shows while the download lets events through.
    QStringList captions;
    int barMax = 0;
    bool askedToClose = false;
    QTimer watch;
    watch.setInterval(50);
    connect(&watch, &QTimer::timeout, [&] {
        if (window.Label2->isVisible() && !captions.contains(window.Label2->text()))
            captions << window.Label2->text();
        if (window.ProgressBar1->isVisible())
            barMax = window.ProgressBar1->maximum();
        if (window.Label2->isVisible() && opened.isEmpty())
            QTest::mouseClick(window.cmdQuestion, Qt::LeftButton);
        if (window.ProgressBar1->isVisible() && window.ProgressBar1->value() >= 5 && !askedToClose) {
            askedToClose = true;
            window.close();
        }
    });
    watch.start();

    // The bar as the upload reports its progress: the window's own handler has run by the time this one
    // does.
    int progressEvents = 0;
    QStringList barMismatches;
    connect(&window.upload(), &Upload::progressed, &window, [&](const Upload::Progress &p) {
        ++progressEvents;
        const int expectedMax = p.lines > 0 ? p.lines : window.ProgressBar1->maximum();
        if (window.ProgressBar1->maximum() != expectedMax || window.ProgressBar1->value() != p.line)
            barMismatches << QStringLiteral("line %1 of %2: bar %3 of %4")
                                 .arg(p.line)
                                 .arg(p.lines)
                                 .arg(window.ProgressBar1->value())
                                 .arg(window.ProgressBar1->maximum());
    });

    QTest::mouseClick(window.cmdOk, Qt::LeftButton);
    // The click returns at once; the upload goes on from the event loop.
    QVERIFY(window.upload().isRunning());
    QTRY_COMPARE_WITH_TIMEOUT(window.upload().currentStep(), 0, 30000);
    // Verification frames sent, verdict timer running, port still open.
    QCOMPARE(dialogs.openRequests.size(), 1);
    QVERIFY(window.Timer1->isActive());
    QVERIFY(window.MSComm1->PortOpen());
    QVERIFY(window.fraComm->isHidden());
    QVERIFY(window.cmdLoad->isHidden());
    QVERIFY(window.Label2->isHidden());
    QVERIFY(window.ProgressBar1->isHidden());

    QTRY_COMPARE_WITH_TIMEOUT(dialogs.boxes.size(), 2, 3000);
    watch.stop();
    QCOMPARE(dialogs.boxes[0].caption, QStringLiteral("Shutdown"));
    QCOMPARE(dialogs.boxes[1].caption, QStringLiteral("Upload Complete"));
    QCOMPARE(dialogs.boxes[1].text,
             QStringLiteral("The upload was successful.  Please turn machine off and back on."));
    QCOMPARE(dialogs.boxes[1].icon, Dialogs::Information);
    QVERIFY(!window.MSComm1->PortOpen());
    QVERIFY(window.cmdLoad->isVisible());
    QVERIFY(!window.Timer1->isActive());
    QCOMPARE(window.CommPortNumber, qint16(1));

    QCOMPARE(captions, (QStringList{"Downloading firmware.hex to the machine...",
                                    "Waiting to see if machine accepted hex file..."}));
    QCOMPARE(barMax, 21);
    QCOMPARE(window.ProgressBar1->value(), 21);
    // Once when the lines are counted, then once per line.
    QCOMPARE(progressEvents, 1 + 21);
    QVERIFY2(barMismatches.isEmpty(), qPrintable(barMismatches.join(QStringLiteral("; "))));
    // The help button answered during a wait without disturbing the download.
    QCOMPARE(opened, QStringList{dir.filePath(QStringLiteral("CORVANE HELP SHEET.pdf"))});
    QCOMPARE(ends, 0);

    // The instrument got exactly the frames and the file without its line ends, and leaves once the port
    // is closed.
    QCOMPARE(instrument.waitForExit(15000), 0);
    QByteArray expected = QByteArray("\x02P0\x04") + QByteArray(hex).replace("\r\n", "") +
                          QByteArray("\x02+0\x04\x02"
                                     "B0\x04\x02V0\x04");
    QCOMPARE(instrument.received(), expected);
    // The stream went on while the confirmation was up: no pause on the line.
    const QRegularExpressionMatch gap =
        QRegularExpression(QStringLiteral("largest gap (\\d+)ms")).match(instrument.output());
    QVERIFY2(gap.hasMatch() && gap.captured(1).toInt() < 100, qPrintable(instrument.output()));
}

QTEST_MAIN(TestWindowUpload)
#include "tst_windowupload.moc"
