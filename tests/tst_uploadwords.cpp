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

// Compares the texts shown to the operator, word for word, with the ones expected for each stage,
// verdict, failure and port, and checks how the last folder is written into the settings file. The
// table tests build a small input value, pass it to one text function and compare the result, so
// no upload runs and no time passes. The folder tests work on bytes and on files in a temporary
// folder, and read the result back through both the folder's reader and the port map's. The
// declaration below lets an upload phase be stored in a test table.
Q_DECLARE_METATYPE(Upload::Phase)

class TestUploadWords : public QObject {
    Q_OBJECT

private slots:
    // Each _data slot fills the table for the test named like it. The two tests without one run
    // once.
    void figureLine_data();
    void figureLine();
    void verdictReasons_data();
    void verdictReasons();
    void failureReasons_data();
    void failureReasons();
    void failureNumberFollowsTheDescription();
    void portLabels_data();
    void portLabels();
    void lastFolderInTheSettingsText_data();
    void lastFolderInTheSettingsText();
    void lastFolderFileRules();
};

namespace {

// A wait of -1 means that no countdown is running. The phase then decides what is shown: opening
// gives "Opening COM3", while the waits after that show their full length.
FigureMoment moment(Upload::Phase phase, qint64 waitLeftMs = -1) {
    FigureMoment m;
    m.phase = phase;
    m.port = QStringLiteral("COM3");
    m.waitLeftMs = waitLeftMs;
    return m;
}

// The four progress values are filled by position: line, number of lines, characters sent,
// characters in all. sendingMs is the time spent sending so far, from which the rate is worked
// out.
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
    // Before the port is touched there is nothing to report, and the line stays blank.
    QTest::newRow("the file being chosen and checked") << moment(P::Idle) << "";
    QTest::newRow("a device server connecting") << moment(P::Opening) << "Opening COM3";
    // The half second after the port opens counts towards the instrument's getting ready.
    QTest::newRow("port open, 500 ms left")
        << moment(P::Opening, 500) << "Waiting 3 s for the instrument to get ready";
    // Seconds are rounded up to whole ones. In the row above, 500 ms plus the 2000 ms still to
    // come after P make 2500 ms, shown as 3 s; here exactly 2000 ms are left, shown as 2 s.
    QTest::newRow("after P, 2000 ms left")
        << moment(P::WaitingAfterP, 2000) << "Waiting 2 s for the instrument to get ready";
    // One millisecond over a second already counts as 2 s.
    QTest::newRow("after P, 1001 ms left")
        << moment(P::WaitingAfterP, 1001) << "Waiting 2 s for the instrument to get ready";
    // Rounding up keeps the count at 1 s until the wait is over, so "0 s" is not shown while the
    // operator is still waiting.
    QTest::newRow("after P, 3 ms left")
        << moment(P::WaitingAfterP, 3) << "Waiting 1 s for the instrument to get ready";
    // While the frame is still going out the countdown has not begun, so the whole 2 s are
    // announced.
    QTest::newRow("after P, the frame still on the line")
        << moment(P::WaitingAfterP) << "Waiting 2 s for the instrument to get ready";
    // 801 lines, 43 % of 34,000 characters gone in 15 s: 19,380 left at 974 a second, and the last 5.2 s.
    QTest::newRow("sending, rate measured")
        << sending(359, 801, 14620, 34000, 15010) << "Line 359 of 801 \u00b7 43 % \u00b7 0:26 left";
    // Before half a second the line's nominal 960 characters a second: 9,600 in 10 s, and 5.2 s.
    QTest::newRow("sending, just begun")
        << sending(1, 100, 0, 9600, 100) << "Line 1 of 100 \u00b7 0 % \u00b7 0:16 left";
    // After a full second the measured rate counts: 960 characters a second. 3,455,040 are left,
    // which takes 3599 s; with the last 5.2 s that is 3604.2, rounded up to 3605 s. The minutes
    // run on past 59, so it reads 60:05 and not 1:00:05.
    QTest::newRow("sending, an hour and more")
        << sending(2, 32767, 960, 3456000, 1000) << "Line 2 of 32767 \u00b7 0 % \u00b7 60:05 left";
    // Nothing is left to send, but the 5.2 s that follow the file are still to come, and rounded
    // up they give 0:06.
    QTest::newRow("sending, all gone")
        << sending(10, 10, 500, 500, 600) << "Line 10 of 10 \u00b7 100 % \u00b7 0:06 left";
    // No characters out of none must count as 100 %, without a division by zero in the share or in
    // the rate.
    QTest::newRow("sending, a file of empty lines")
        << sending(3, 3, 0, 0, 10) << "Line 3 of 3 \u00b7 100 % \u00b7 0:06 left";
    QTest::newRow("settling, 5000 ms left")
        << moment(P::Settling, 5000) << "Letting the instrument settle: 5 s";
    // 4200 ms are rounded up to 5 s, the same as a full 5000 ms; the figure changes to 4 once no
    // more than 4000 ms are left.
    QTest::newRow("settling, 4200 ms left")
        << moment(P::Settling, 4200) << "Letting the instrument settle: 5 s";
    QTest::newRow("settling, 3999 ms left")
        << moment(P::Settling, 3999) << "Letting the instrument settle: 4 s";
    // No countdown is running because characters are still queued. 480 of them take half a second
    // at 960 a second; with the full 5 s of settling that is 5.5 s, shown as 6.
    FigureMoment draining = moment(P::Settling);
    draining.queued = 480;
    QTest::newRow("settling, the line still carrying half a second")
        << draining << "Letting the instrument settle: 6 s";
    // This phase and the next share one text, so the operator sees no change between them.
    QTest::newRow("verifying") << moment(P::Verifying) << "Waiting for the instrument's answer";
    QTest::newRow("awaiting the verdict")
        << moment(P::AwaitingVerdict) << "Waiting for the instrument's answer";
}

void TestUploadWords::figureLine() {
    // The fetched variable hides the helper function of the same name from here on.
    QFETCH(FigureMoment, moment);
    QFETCH(QString, text);
    QCOMPARE(FigureLine::text(moment), text);
}

void TestUploadWords::verdictReasons_data() {
    // The reason goes through the table as int and is turned back into a ReplyVerdict by the test.
    QTest::addColumn<int>("reason");
    QTest::addColumn<QString>("reply");
    QTest::addColumn<bool>("resumed");
    QTest::addColumn<QString>("expected");

    // The instrument is named as the operator tells them apart.
    QTest::newRow("accepted: which instrument took it")
        << int(ReplyVerdict::Accepted) << "V1.0" << false
        << "The instrument on COM3 \u00b7 rfc2217 lab-ds1:4001 took the firmware.";
    // The resumed flag makes no difference once the instrument has accepted: the text is the same
    // as in the row above, without the warning that the two resumed rows at the end of the table
    // carry.
    QTest::newRow("accepted after a Retry mid-file: the instrument said so")
        << int(ReplyVerdict::Accepted) << "V1.0" << true
        << "The instrument on COM3 \u00b7 rfc2217 lab-ds1:4001 took the firmware.";
    QTest::newRow("rejected")
        << int(ReplyVerdict::Rejected) << "E rejected" << false
        << "The instrument on COM3 \u00b7 rfc2217 lab-ds1:4001 answered \"E rejected\": it did not take the "
           "firmware. Check that the file is meant for this instrument, then load it again.";
    // Control characters in a reply are written out as \x and two hex digits: ESC becomes \x1b and
    // CR becomes \x0d. The characters "[2J" after the ESC are ordinary and stay as they are.
    QTest::newRow("rejected, control characters shown")
        << int(ReplyVerdict::Rejected) << "E\x1b[2J\r" << false
        << "The instrument on COM3 \u00b7 rfc2217 lab-ds1:4001 answered \"E\\x1b[2J\\x0d\": it did not take "
           "the firmware. Check that the file is meant for this instrument, then load it again.";
    QTest::newRow("rejected, bidirectional controls shown")
        << int(ReplyVerdict::Rejected) << QStringLiteral("E \u202Eok\u2066 V1.0\u2069") << false
        << "The instrument on COM3 \u00b7 rfc2217 lab-ds1:4001 answered \"E \\u202eok\\u2066 V1.0\\u2069\": "
           "it "
           "did not take the firmware. Check that the file is meant for this instrument, then load it again.";
    // Of 70 characters 60 are shown, followed by three dots inside the quotation marks.
    QTest::newRow("rejected, a long reply cut")
        << int(ReplyVerdict::Rejected) << QString(70, QLatin1Char('x')) << false
        << QStringLiteral(
               "The instrument on COM3 \u00b7 rfc2217 lab-ds1:4001 answered \"%1...\": it did not take "
               "the firmware. Check that the file is meant for this instrument, then load it again.")
               .arg(QString(60, QLatin1Char('x')));
    // An empty reply is still an answer, and a rejection. It gets its own wording in place of a
    // pair of empty quotation marks, and stays distinct from the next row, where nothing came at
    // all.
    QTest::newRow("empty reply")
        << int(ReplyVerdict::Rejected) << "" << false
        << "The instrument on COM3 \u00b7 rfc2217 lab-ds1:4001 answered with an empty reply: it did not take "
           "the "
           "firmware. Check that the file is meant for this instrument, then load it again.";
    QTest::newRow("no answer")
        << int(ReplyVerdict::NoReply) << "" << false
        << "The instrument on COM3 \u00b7 rfc2217 lab-ds1:4001 did not answer. Check that it is switched on, "
           "that "
           "the cable goes to it, and that it was ready for new firmware; then load the file again.";
    // Here the advice is about the line and not the file: what came back was our own sending, so
    // no instrument has judged anything.
    QTest::newRow("only our own frames") << int(ReplyVerdict::OnlyEcho) << "" << false
                                         << "Only this program's own frames came back from COM3 \u00b7 "
                                            "rfc2217 lab-ds1:4001: the line gives back "
                                            "what it is sent (a loopback plug or an echoing adapter), and no "
                                            "instrument answered. Check that the "
                                            "cable goes to the instrument.";
    // A Retry that went on part-way through the file: the instrument may have lost what the line dropped.
    QTest::newRow("rejected after a Retry mid-file")
        << int(ReplyVerdict::Rejected) << "E checksum" << true
        << "The instrument on COM3 \u00b7 rfc2217 lab-ds1:4001 answered \"E checksum\": it did not take the "
           "firmware. Check that the file is meant for this instrument, then load it again. The upload was "
           "resumed part-way through the file after the line failed, so the instrument may have missed part "
           "of it: load the file again from the start.";
    // The warning about the resumed upload is added behind the usual reason, in the same words as
    // for a rejection.
    QTest::newRow("no answer after a Retry mid-file")
        << int(ReplyVerdict::NoReply) << "" << true
        << "The instrument on COM3 \u00b7 rfc2217 lab-ds1:4001 did not answer. Check that it is switched on, "
           "that "
           "the cable goes to it, and that it was ready for new firmware; then load the file again. The "
           "upload "
           "was resumed part-way through the file after the line failed, so the instrument may have missed "
           "part of it: load the file again from the start.";
}

void TestUploadWords::verdictReasons() {
    QFETCH(int, reason);
    QFETCH(QString, reply);
    QFETCH(bool, resumed);
    QFETCH(QString, expected);
    Upload::Verdict verdict;
    verdict.reason = ReplyVerdict(reason);
    // Derived from the reason so that the two fields agree; the box text is chosen by this one and
    // the sentence by the other.
    verdict.accepted = verdict.reason == ReplyVerdict::Accepted;
    verdict.reply = reply;
    verdict.resumed = resumed;
    const QString port = Port::com(3).label(QStringLiteral("rfc2217://lab-ds1:4001"));
    QCOMPARE(UploadTexts::verdictReason(verdict, port), expected);
    // The box's own text, then a blank line and the reason.
    const QString box = UploadTexts::withReason(UploadTexts::verdict(verdict.accepted), expected);
    QCOMPARE(box, UploadTexts::verdict(verdict.accepted) + QStringLiteral("\r\n\r\n") + expected);
}

void TestUploadWords::failureReasons_data() {
    QTest::addColumn<int>("number");
    // The advice a failure brings along. When it is empty, the text for a failed line falls back
    // on a general sentence about the cable and the switch.
    QTest::addColumn<QString>("advice");
    QTest::addColumn<Upload::Phase>("phase");
    QTest::addColumn<QString>("expected");

    using P = Upload::Phase;
    // Cancelling was the operator's own choice, so the reason is empty and not an explanation.
    QTest::newRow("the dialog cancelled: nothing to add") << 32755 << "" << P::Idle << "";
    QTest::newRow("file gone")
        << int(LineReader::FileNotFound) << "" << P::Idle
        << "The file fw.hex is not there any more: it was moved, renamed or deleted. Put "
           "it back and press Retry, or press Cancel and choose it again.";
    // Reading past the end is reported as an empty file, since there was not even a first line to
    // read.
    QTest::newRow("empty file") << int(Failure::ReadPastEnd) << "" << P::Idle
                                << "The file fw.hex is empty: it holds nothing to send. Check that it is the "
                                   "right file, or ask for the firmware file again.";
    QTest::newRow("no permission")
        << int(LineReader::PermissionDenied) << "" << P::Idle
        << "This user may not read the file fw.hex. Ask for read permission on it, or "
           "copy it to a folder of your own, and choose it again.";
    // One error number stands for two causes, too many lines or a line too long, so the text has
    // to name both. 32,767 is the largest signed 16-bit number.
    QTest::newRow("too many lines")
        << int(Failure::Overflow) << "" << P::Idle
        << "fw.hex has more than 32,767 lines, or a line of more than 32,767 "
           "characters: it cannot be sent as it is. Check that it is the right file.";
    // The box's own text says "error reading" the file whatever failed: the reason says it was the line,
    // and what each answer does.
    QTest::newRow("cable pulled while sending")
        << int(Failure::DeviceError)
        << "Check that the cable is plugged in and that the instrument is switched on." << P::Sending
        << "The file is fine: the line to the instrument on COM3 \u00b7 ttyUSB0 failed while the file was "
           "going "
           "out. Check that the cable is plugged in and that the instrument is switched on. Retry carries on "
           "from where the line stopped. If the instrument was switched off or restarted meanwhile, press "
           "Cancel and load the file again from the start.";
    // Two things are chosen here: the general advice, because the failure has none, and the words
    // "got ready for the file", which come from the phase.
    QTest::newRow("line stalled in the wait after P, no advice of its own")
        << int(Failure::WriteTimeout) << "" << P::WaitingAfterP
        << "The file is fine: the line to the instrument on COM3 \u00b7 ttyUSB0 failed while the instrument "
           "got "
           "ready for the file. Check the cable and that the instrument is switched on. Retry carries on "
           "from "
           "where the line stopped. If the instrument was switched off or restarted meanwhile, press Cancel "
           "and load the file again from the start.";
    // The same error number as for the pulled cable; only the phase differs, and with it the words
    // saying what was going on when the line failed.
    QTest::newRow("line failed at the verification")
        << int(Failure::DeviceError) << "" << P::Verifying
        << "The file is fine: the line to the instrument on COM3 \u00b7 ttyUSB0 failed while the instrument "
           "was "
           "asked whether it took the file. Check the cable and that the instrument is switched on. Retry "
           "carries on from where the line stopped. If the instrument was switched off or restarted "
           "meanwhile, "
           "press Cancel and load the file again from the start.";
    // At this stage the text ends with loading the file again: nothing has been sent yet, so there
    // is no place from which a Retry could carry on.
    QTest::newRow("port failed to open: no Retry there")
        << int(Failure::NoAnswer) << "Check that it is switched on and reachable from this computer."
        << P::Opening
        << "The file is fine: the line to the instrument on COM3 \u00b7 ttyUSB0 failed as it was opened. "
           "Check "
           "that it is switched on and reachable from this computer. Then load the file again.";
}

void TestUploadWords::failureReasons() {
    QFETCH(int, number);
    QFETCH(QString, advice);
    QFETCH(Upload::Phase, phase);
    QFETCH(QString, expected);
    // The description is a filler word that appears in none of the expected texts: the reason is
    // built from the number, the advice and the phase.
    const Upload::FailureReport report{Failure(number, QStringLiteral("whatever"), advice), phase};
    QCOMPARE(
        UploadTexts::failureReason(report, QStringLiteral("COM3 \u00b7 ttyUSB0"), QStringLiteral("fw.hex")),
        expected);
}

// The description runs into " Error number is: " with nothing between them, as the box's sentence has it;
// what to do is never inside that sentence.
void TestUploadWords::failureNumberFollowsTheDescription() {
    const QString start = QStringLiteral("There was an error reading /d/fw.hex.\r\n\r\nPlease refer to the "
                                         "following description: ");
    // Only a single space stands between the description and "Error number is:", with no full stop
    // added. A description that ends in its own full stop, as the serial one below does, keeps it.
    QCOMPARE(
        UploadTexts::readError(QStringLiteral("/d/fw.hex"), Failure(53, QStringLiteral("File not found"))),
        start + QStringLiteral("File not found Error number is: 53"));
    // The description with its number, without the sentence about the file that readError puts in
    // front.
    QCOMPARE(UploadTexts::failureText(Failure(6, QStringLiteral("Overflow"))),
             QStringLiteral("Overflow Error number is: 6"));
    // The third argument is the advice. It travels with the failure but belongs to the reason, not
    // to the box's own sentence.
    const Failure lost(8020, QStringLiteral("The serial line on COM3 (/dev/ttyUSB0) failed: I/O error."),
                       QStringLiteral("Check the cable."));
    const QString box = UploadTexts::readError(QStringLiteral("/d/fw.hex"), lost);
    QCOMPARE(box,
             start + QStringLiteral("The serial line on COM3 (/dev/ttyUSB0) failed: I/O error. Error number "
                                    "is: 8020"));
    // "Check" occurs in the advice and nowhere in the expected sentence, so finding it would mean
    // that the advice had slipped in.
    QVERIFY(!box.contains(QLatin1String("Check")));
}

void TestUploadWords::portLabels_data() {
    QTest::addColumn<int>("number"); // 0: named by its address
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("label");

    // The scheme is kept as a word and its "://" becomes a space, so the operator can tell an RFC
    // 2217 server from a raw one.
    QTest::newRow("device server, RFC 2217") << 3 << "rfc2217://lab-ds1:4001"
                                             << "COM3 \u00b7 rfc2217 lab-ds1:4001";
    QTest::newRow("device server, raw") << 8 << "tcp://192.168.10.21:4002"
                                        << "COM8 \u00b7 tcp 192.168.10.21:4002";
    // A device is shown by the last part of its path, without /dev/.
    QTest::newRow("a device") << 5 << "/dev/ttyUSB0"
                              << "COM5 \u00b7 ttyUSB0";
    // "%link" is a mark the test replaces with a link of its own, as the temporary folder's path
    // is not known when the table is filled. The link leads to /dev/null, hence "null" and not the
    // link's name "com1".
    QTest::newRow("a link, by what it leads to") << 1 << "%link"
                                                 << "COM1 \u00b7 null";
    // Without an address there is nothing to add after the port's number, and the separating dot
    // is left out too.
    QTest::newRow("unmapped") << 9 << ""
                              << "COM9";
    // A port that was named by its address has no number to show, so the address stands whole,
    // with its path or scheme uncut.
    QTest::newRow("named by its path") << 0 << "/dev/ttyUSB2"
                                       << "/dev/ttyUSB2";
    QTest::newRow("named by its address") << 0 << "rfc2217://lab-ds1:4001"
                                          << "rfc2217://lab-ds1:4001";
}

void TestUploadWords::portLabels() {
    QFETCH(int, number);
    QFETCH(QString, address);
    QFETCH(QString, label);
    QTemporaryDir dir;
    if (address == QLatin1String("%link")) {
        address = dir.filePath(QStringLiteral("com1"));
        // The link must exist before label() is called, because the label shows the target it
        // finds on the disk.
        QVERIFY(QFile::link(QStringLiteral("/dev/null"), address));
    }
    // Zero is the table's sign for a port named by address; any other number makes a COM port, to
    // which the address is then only mapped.
    const Port port = number ? Port::com(qint16(number)) : Port::at(address);
    QCOMPARE(port.label(address), label);
}

void TestUploadWords::lastFolderInTheSettingsText_data() {
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QByteArray>("after");

    // With nothing before it the group starts on the first line; the blank line in front of
    // [files] is written only after other text.
    QTest::newRow("no file yet") << QByteArray() << "/srv/fw" << QByteArray("[files]\nlastFolder=/srv/fw\n");
    // The comment, the order 5 before 1 and the spaces around the second "=" must all survive, so
    // the new group is appended to the text and the rest is not written anew.
    QTest::newRow("a port map kept as it stands")
        << QByteArray("; lab 3\n[ports]\n5=/dev/serial/by-id/usb-FTDI-if00\n1 = /dev/ttyS0\n") << "/srv/fw"
        << QByteArray("; lab 3\n[ports]\n5=/dev/serial/by-id/usb-FTDI-if00\n1 = /dev/ttyS0\n\n[files]\n"
                      "lastFolder=/srv/fw\n");
    // The value is replaced where it stands, with the other key still behind it. The missing line
    // end after the last line is not supplied either.
    QTest::newRow("the folder replaced, the rest untouched")
        << QByteArray("[files]\nlastFolder=/old\nother=1\n[ports]\n3=/dev/pts/4") << "/new"
        << QByteArray("[files]\nlastFolder=/new\nother=1\n[ports]\n3=/dev/pts/4");
    // The key goes behind the last entry of its group and before the blank line. After that line
    // it would still be read, but it would look like part of the next group.
    QTest::newRow("added to the group that is there")
        << QByteArray("[files]\nother=1\n\n[ports]\n3=/dev/pts/4\n") << "/new"
        << QByteArray("[files]\nother=1\nlastFolder=/new\n\n[ports]\n3=/dev/pts/4\n");
    // The file's own line ends are used for all three added lines, the blank one included, so the
    // file does not end up with a mixture.
    QTest::newRow("CR LF line ends kept")
        << QByteArray("[ports]\r\n3=/dev/pts/4\r\n") << "/a"
        << QByteArray("[ports]\r\n3=/dev/pts/4\r\n\r\n[files]\r\nlastFolder=/a\r\n");
    // A line end, an "=", a "[" or a "%" in a folder's name cannot make a line of its own.
    QTest::newRow("a name that could make lines")
        << QByteArray("[ports]\n3=/dev/pts/4\n") << "/tmp/a\n7=/dev/ttyS0\n[ports] %41 b"
        << QByteArray("[ports]\n3=/dev/pts/4\n\n[files]\nlastFolder=/tmp/a%0A7%3D/dev/"
                      "ttyS0%0A%5Bports%5D%20%2541%20b\n");
    // The lone surrogate 0xDCE9 stands for the byte 0xE9 in a file name that is not valid UTF-8.
    // It is written as %E9, while the two UTF-8 bytes of the umlaut become %C3%BC, and folderIn
    // must turn both back into the same string.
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
    // Reading back must undo the escaping exactly, whatever characters the folder's name holds.
    QCOMPARE(LastFolder::folderIn(written), folder);
    // The port map reads the file as before: the same ports, no warning, no error.
    QTemporaryDir dir;
    // Writes the text to a real file and has the port map read it. Both calls use the same path:
    // Truncate removes the longer or shorter text of the call before, and close() puts the bytes
    // on the disk before they are read.
    const auto mapOf = [&](const QByteArray &text) {
        QFile file(dir.filePath(QStringLiteral("corvane.ini")));
        file.open(QIODevice::WriteOnly | QIODevice::Truncate);
        file.write(text);
        file.close();
        return PortMap::fromSettingsFile(file.fileName());
    };
    const PortMap::Map was = mapOf(before);
    const PortMap::Map is = mapOf(written);
    // The ports themselves are compared entry by entry; for warnings it is the number that must
    // match, and for an error whether there is one.
    QCOMPARE(is.table, was.table);
    QCOMPARE(is.warnings.size(), was.warnings.size());
    QCOMPARE(is.error.has_value(), was.error.has_value());
}

void TestUploadWords::lastFolderFileRules() {
    QTemporaryDir dir;
    // Neither of the two folders in this path exists yet, so the first read must cope with a
    // missing file and the first write with missing folders.
    const QString settings = dir.filePath(QStringLiteral("config/corvane/corvane.ini"));
    // Nothing kept yet; the folders are made when the first folder is kept.
    QCOMPARE(LastFolder::read(settings), QString());
    QVERIFY(LastFolder::remember(dir.path(), settings));
    QCOMPARE(LastFolder::read(settings), dir.path());
    // A folder that has gone since is not offered.
    const QString gone = dir.filePath(QStringLiteral("gone"));
    QVERIFY(QDir().mkdir(gone));
    // This replaces the folder kept before. When it is gone, the answer below is empty and not the
    // earlier folder, which still exists.
    QVERIFY(LastFolder::remember(gone, settings));
    QVERIFY(QDir().rmdir(gone));
    QCOMPARE(LastFolder::read(settings), QString());

    // The port map's rules for the file hold for the writer: a pipe stays a pipe, a large file is not
    // touched.
    const QString pipe = dir.filePath(QStringLiteral("pipe.ini"));
    // Opening a pipe normally blocks until the other end is opened too. Nobody opens it here, so a
    // reader or writer that did not look at the kind of file first would hang the test.
    QCOMPARE(::mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
    QVERIFY(!LastFolder::remember(dir.path(), pipe));
    QCOMPARE(LastFolder::read(pipe), QString());
    // Writing a new file and renaming it over the old one would leave a regular file under this
    // name; the second condition catches that.
    QVERIFY(QFileInfo(pipe).exists() && !QFileInfo(pipe).isFile());
    const QString large = dir.filePath(QStringLiteral("large.ini"));
    {
        // The block closes the file at its end, so all of its bytes are on the disk before
        // remember() looks at the size.
        QFile file(large);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // One mebibyte, 1,048,576 bytes, of semicolons: a single long comment line, refused for
        // its size and not for what it says.
        file.write(QByteArray(1024 * 1024, ';'));
    }
    QVERIFY(!LastFolder::remember(dir.path(), large));
    // The refusal must leave the file as it was: neither cut short nor made longer by a new group.
    QCOMPARE(QFileInfo(large).size(), 1024 * 1024);
}

// Supplies main() with an application object. The include below brings in the meta-object code for
// the class, which moc has to generate from this source because the class is declared here and not
// in a header.
QTEST_MAIN(TestUploadWords)
#include "tst_uploadwords.moc"
