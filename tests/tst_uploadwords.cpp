// What an upload says in words beside the boxes' own texts: the figure line at each stage, the reason for a
// verdict or a failure, and the last folder kept in the settings file without disturbing the port map.
#include "figureline.h"
#include "lastfolder.h"
#include "linereader.h"
#include "portmap.h"
#include "reasons.h"
#include "upload.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>
#include <sys/stat.h>

Q_DECLARE_METATYPE(Upload::Phase)

class TestUploadWords : public QObject {
    Q_OBJECT

private slots:
    void figureLine_data();
    void figureLine();
    void verdictReasons_data();
    void verdictReasons();
    void failureReasons_data();
    void failureReasons();
    void failureDescriptionEndsItsSentence();
    void lastFolderInTheSettingsText_data();
    void lastFolderInTheSettingsText();
    void lastFolderFileRules();
};

namespace {

FigureMoment moment(Upload::Phase phase, qint64 waitLeftMs = -1) {
    FigureMoment m;
    m.phase = phase;
    m.port = QStringLiteral("COM3");
    m.waitLeftMs = waitLeftMs;
    return m;
}

FigureMoment sending(int line, int lines, qint64 sent, qint64 characters, qint64 sendingMs) {
    FigureMoment m = moment(Upload::Phase::Sending);
    m.progress = {line, lines, sent, characters};
    m.sendingMs = sendingMs;
    return m;
}

} // namespace

void TestUploadWords::figureLine_data() {
    QTest::addColumn<FigureMoment>("moment");
    QTest::addColumn<QString>("text");

    using P = Upload::Phase;
    QTest::newRow("choosing the file") << moment(P::ChoosingFile) << "";
    QTest::newRow("checking the file") << moment(P::CheckingFile) << "";
    QTest::newRow("a device server connecting") << moment(P::Opening) << "Opening COM3";
    // The half second after the port opens counts towards the instrument's getting ready.
    QTest::newRow("port open, 500 ms left")
        << moment(P::Opening, 500) << "Waiting 3 s for the instrument to get ready";
    QTest::newRow("after P, 2000 ms left")
        << moment(P::WaitingAfterP, 2000) << "Waiting 2 s for the instrument to get ready";
    QTest::newRow("after P, 1001 ms left")
        << moment(P::WaitingAfterP, 1001) << "Waiting 2 s for the instrument to get ready";
    QTest::newRow("after P, 3 ms left")
        << moment(P::WaitingAfterP, 3) << "Waiting 1 s for the instrument to get ready";
    QTest::newRow("after P, the frame still on the line")
        << moment(P::WaitingAfterP) << "Waiting 2 s for the instrument to get ready";
    // 801 lines, 43 % of 34,000 characters gone in 15 s: 19,380 left at 974 a second, and the last 5.2 s.
    QTest::newRow("sending, rate measured")
        << sending(359, 801, 14620, 34000, 15010) << "Line 359 of 801 \u00b7 43 % \u00b7 0:26 left";
    // Before half a second the line's nominal 960 characters a second: 9,600 in 10 s, and 5.2 s.
    QTest::newRow("sending, just begun")
        << sending(1, 100, 0, 9600, 100) << "Line 1 of 100 \u00b7 0 % \u00b7 0:16 left";
    QTest::newRow("sending, an hour and more")
        << sending(2, 32767, 960, 3456000, 1000) << "Line 2 of 32767 \u00b7 0 % \u00b7 60:05 left";
    QTest::newRow("sending, all gone")
        << sending(10, 10, 500, 500, 600) << "Line 10 of 10 \u00b7 100 % \u00b7 0:06 left";
    QTest::newRow("sending, a file of empty lines")
        << sending(3, 3, 0, 0, 10) << "Line 3 of 3 \u00b7 100 % \u00b7 0:06 left";
    QTest::newRow("settling, 5000 ms left")
        << moment(P::Settling, 5000) << "Letting the instrument settle: 5 s";
    QTest::newRow("settling, 4200 ms left")
        << moment(P::Settling, 4200) << "Letting the instrument settle: 5 s";
    QTest::newRow("settling, 3999 ms left")
        << moment(P::Settling, 3999) << "Letting the instrument settle: 4 s";
    FigureMoment draining = moment(P::Settling);
    draining.queued = 480;
    QTest::newRow("settling, the line still carrying half a second")
        << draining << "Letting the instrument settle: 6 s";
    QTest::newRow("verifying") << moment(P::Verifying) << "Waiting for the instrument's answer";
    QTest::newRow("awaiting the verdict")
        << moment(P::AwaitingVerdict) << "Waiting for the instrument's answer";
}

void TestUploadWords::figureLine() {
    QFETCH(FigureMoment, moment);
    QFETCH(QString, text);
    QCOMPARE(FigureLine::text(moment), text);
}

void TestUploadWords::verdictReasons_data() {
    QTest::addColumn<int>("reason");
    QTest::addColumn<QString>("reply");
    QTest::addColumn<QString>("expected");

    QTest::newRow("accepted: nothing to add") << int(ReplyVerdict::Accepted) << "V1.0"
                                              << "";
    QTest::newRow("rejected")
        << int(ReplyVerdict::Rejected) << "E rejected"
        << "The instrument answered \"E rejected\": it did not take the firmware. Check "
           "that the file is meant for this instrument, then load it again.";
    QTest::newRow("rejected, control characters shown")
        << int(ReplyVerdict::Rejected) << "E\x1b[2J\r"
        << "The instrument answered \"E\\x1b[2J\\x0d\": it did not take the firmware. Check that the file is "
           "meant for this instrument, then load it again.";
    QTest::newRow("rejected, bidirectional controls shown")
        << int(ReplyVerdict::Rejected) << QStringLiteral("E \u202Eok\u2066 V1.0\u2069")
        << "The instrument answered \"E \\u202eok\\u2066 V1.0\\u2069\": it did not take the firmware. Check "
           "that the file is meant for this instrument, then load it again.";
    QTest::newRow("rejected, a long reply cut")
        << int(ReplyVerdict::Rejected) << QString(70, QLatin1Char('x'))
        << QStringLiteral(
               "The instrument answered \"%1...\": it did not take the firmware. Check that the file "
               "is meant for this instrument, then load it again.")
               .arg(QString(60, QLatin1Char('x')));
    QTest::newRow("empty reply")
        << int(ReplyVerdict::Rejected) << ""
        << "The instrument answered with an empty reply: it did not take the firmware. "
           "Check that the file is meant for this instrument, then load it again.";
    QTest::newRow("no answer")
        << int(ReplyVerdict::NoReply) << ""
        << "The instrument did not answer. Check that it is switched on, that the cable "
           "goes to it, and that it was ready for new firmware; then load the file "
           "again.";
    QTest::newRow("only our own frames")
        << int(ReplyVerdict::OnlyEcho) << ""
        << "Only this program's own frames came back: the line gives back what it is sent (a loopback plug "
           "or "
           "an echoing adapter), and no instrument answered. Check that the cable goes to the instrument.";
}

void TestUploadWords::verdictReasons() {
    QFETCH(int, reason);
    QFETCH(QString, reply);
    QFETCH(QString, expected);
    Upload::Verdict verdict;
    verdict.reason = ReplyVerdict(reason);
    verdict.accepted = verdict.reason == ReplyVerdict::Accepted;
    verdict.reply = reply;
    QCOMPARE(UploadTexts::verdictReason(verdict), expected);
    const QString box = UploadTexts::withReason(UploadTexts::verdict(verdict.accepted), expected);
    QCOMPARE(box, expected.isEmpty() ? UploadTexts::verdict(verdict.accepted)
                                     : UploadTexts::verdict(false) + QStringLiteral("\r\n\r\n") + expected);
}

void TestUploadWords::failureReasons_data() {
    QTest::addColumn<int>("number");
    QTest::addColumn<Upload::Phase>("phase");
    QTest::addColumn<QString>("expected");

    using P = Upload::Phase;
    QTest::newRow("the dialog cancelled: nothing to add") << 32755 << P::ChoosingFile << "";
    QTest::newRow("file gone")
        << int(LineReader::FileNotFound) << P::CheckingFile
        << "The file fw.hex is not there any more: it was moved, renamed or deleted. Put "
           "it back and press Retry, or press Cancel and choose it again.";
    QTest::newRow("empty file") << int(Failure::ReadPastEnd) << P::CheckingFile
                                << "The file fw.hex is empty: it holds nothing to send. Check that it is the "
                                   "right file, or ask for the firmware file again.";
    QTest::newRow("no permission")
        << int(LineReader::PermissionDenied) << P::CheckingFile
        << "This user may not read the file fw.hex. Ask for read permission on it, or "
           "copy it to a folder of your own, and choose it again.";
    QTest::newRow("too many lines")
        << int(Failure::Overflow) << P::CheckingFile
        << "fw.hex has more than 32,767 lines, or a line of more than 32,767 "
           "characters: it cannot be sent as it is. Check that it is the right file.";
    // The box's own text says "error reading" the file whatever failed: the reason says it was the line.
    QTest::newRow("cable pulled while sending")
        << int(Failure::DeviceError) << P::Sending
        << "The file is fine: it is the line to the instrument on COM3 that failed while the file was going "
           "out. "
           "Check the cable and that the instrument is switched on, then press Retry to go on from where it "
           "stopped.";
    QTest::newRow("line stalled in the wait after P")
        << int(Failure::WriteTimeout) << P::WaitingAfterP
        << "The file is fine: it is the line to the instrument on COM3 that failed while the instrument got "
           "ready for the file. Check the cable and that the instrument is switched on, then press Retry to "
           "go "
           "on from where it stopped.";
    QTest::newRow("line failed at the verification")
        << int(Failure::DeviceError) << P::Verifying
        << "The file is fine: it is the line to the instrument on COM3 that failed while the instrument was "
           "asked whether it took the file. Check the cable and that the instrument is switched on, then "
           "press "
           "Retry to go on from where it stopped.";
    QTest::newRow("port failed to open: no Retry there")
        << int(Failure::InvalidPort) << P::Opening
        << "The file is fine: it is the line to the instrument on COM3 that failed as it was opened. Check "
           "the "
           "cable and that the instrument is switched on, then load the file again.";
}

void TestUploadWords::failureReasons() {
    QFETCH(int, number);
    QFETCH(Upload::Phase, phase);
    QFETCH(QString, expected);
    const Upload::FailureReport report{Failure(number, QStringLiteral("whatever")), 0, phase};
    QCOMPARE(UploadTexts::failureReason(report, Port::com(3), QStringLiteral("fw.hex")), expected);
}

// The read-error box used to run the description into "Error number is:" without a full stop.
void TestUploadWords::failureDescriptionEndsItsSentence() {
    const QString start = QStringLiteral("There was an error reading /d/fw.hex.\r\n\r\nPlease refer to the "
                                         "following description: ");
    QCOMPARE(
        UploadTexts::readError(QStringLiteral("/d/fw.hex"), Failure(53, QStringLiteral("File not found"))),
        start + QStringLiteral("File not found. Error number is: 53"));
    QCOMPARE(UploadTexts::readError(QStringLiteral("/d/fw.hex"),
                                    Failure(8020, QStringLiteral("The line failed. Check the cable."))),
             start + QStringLiteral("The line failed. Check the cable. Error number is: 8020"));
    QCOMPARE(UploadTexts::sentence(QStringLiteral("Invalid Port!!!")), QStringLiteral("Invalid Port!!!"));
    QCOMPARE(UploadTexts::sentence(QString()), QString());
}

void TestUploadWords::lastFolderInTheSettingsText_data() {
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QByteArray>("after");

    QTest::newRow("no file yet") << QByteArray() << "/srv/fw" << QByteArray("[files]\nlastFolder=/srv/fw\n");
    QTest::newRow("a port map kept as it stands")
        << QByteArray("; lab 3\n[ports]\n5=/dev/serial/by-id/usb-FTDI-if00\n1 = /dev/ttyS0\n") << "/srv/fw"
        << QByteArray("; lab 3\n[ports]\n5=/dev/serial/by-id/usb-FTDI-if00\n1 = /dev/ttyS0\n\n[files]\n"
                      "lastFolder=/srv/fw\n");
    QTest::newRow("the folder replaced, the rest untouched")
        << QByteArray("[files]\nlastFolder=/old\nother=1\n[ports]\n3=/dev/pts/4") << "/new"
        << QByteArray("[files]\nlastFolder=/new\nother=1\n[ports]\n3=/dev/pts/4");
    QTest::newRow("added to the group that is there")
        << QByteArray("[files]\nother=1\n\n[ports]\n3=/dev/pts/4\n") << "/new"
        << QByteArray("[files]\nother=1\nlastFolder=/new\n\n[ports]\n3=/dev/pts/4\n");
    QTest::newRow("CR LF line ends kept")
        << QByteArray("[ports]\r\n3=/dev/pts/4\r\n") << "/a"
        << QByteArray("[ports]\r\n3=/dev/pts/4\r\n\r\n[files]\r\nlastFolder=/a\r\n");
    // A line end, an "=", a "[" or a "%" in a folder's name cannot make a line of its own.
    QTest::newRow("a name that could make lines")
        << QByteArray("[ports]\n3=/dev/pts/4\n") << "/tmp/a\n7=/dev/ttyS0\n[ports] %41 b"
        << QByteArray("[ports]\n3=/dev/pts/4\n\n[files]\nlastFolder=/tmp/a%0A7%3D/dev/"
                      "ttyS0%0A%5Bports%5D%20%2541%20b\n");
    QTest::newRow("not UTF-8, as the disk has it")
        << QByteArray() << QString::fromUtf8("/m\xc3\xbcller") + QChar(0xDCE9)
        << QByteArray("[files]\nlastFolder=/m%C3%BCller%E9\n");
}

void TestUploadWords::lastFolderInTheSettingsText() {
    QFETCH(QByteArray, before);
    QFETCH(QString, folder);
    QFETCH(QByteArray, after);
    const QByteArray written = LastFolder::withFolder(before, folder);
    QCOMPARE(written, after);
    QCOMPARE(LastFolder::folderIn(written), folder);
    // The port map reads the file as before: the same ports, no warning, no error.
    QTemporaryDir dir;
    const auto mapOf = [&](const QByteArray &text) {
        QFile file(dir.filePath(QStringLiteral("corvane.ini")));
        file.open(QIODevice::WriteOnly | QIODevice::Truncate);
        file.write(text);
        file.close();
        return PortMap::fromSettingsFile(file.fileName());
    };
    const PortMap::Map was = mapOf(before);
    const PortMap::Map is = mapOf(written);
    QCOMPARE(is.table, was.table);
    QCOMPARE(is.warnings.size(), was.warnings.size());
    QCOMPARE(is.error.has_value(), was.error.has_value());
}

void TestUploadWords::lastFolderFileRules() {
    QTemporaryDir dir;
    const QString settings = dir.filePath(QStringLiteral("config/corvane/corvane.ini"));
    // Nothing kept yet; the folders are made when the first folder is kept.
    QCOMPARE(LastFolder::read(settings), QString());
    QVERIFY(LastFolder::remember(dir.path(), settings));
    QCOMPARE(LastFolder::read(settings), dir.path());
    // A folder that has gone since is not offered.
    const QString gone = dir.filePath(QStringLiteral("gone"));
    QVERIFY(QDir().mkdir(gone));
    QVERIFY(LastFolder::remember(gone, settings));
    QVERIFY(QDir().rmdir(gone));
    QCOMPARE(LastFolder::read(settings), QString());

    // The port map's rules for the file hold for the writer: a pipe stays a pipe, a large file is not
    // touched.
    const QString pipe = dir.filePath(QStringLiteral("pipe.ini"));
    QCOMPARE(::mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
    QVERIFY(!LastFolder::remember(dir.path(), pipe));
    QCOMPARE(LastFolder::read(pipe), QString());
    QVERIFY(QFileInfo(pipe).exists() && !QFileInfo(pipe).isFile());
    const QString large = dir.filePath(QStringLiteral("large.ini"));
    {
        QFile file(large);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(1024 * 1024, ';'));
    }
    QVERIFY(!LastFolder::remember(dir.path(), large));
    QCOMPARE(QFileInfo(large).size(), 1024 * 1024);
}

QTEST_MAIN(TestUploadWords)
#include "tst_uploadwords.moc"
