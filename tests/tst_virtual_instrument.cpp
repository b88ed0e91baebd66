// The virtual instrument's own behaviour: its Intel HEX check, how it follows an upload, and the
// process around it (the link, the line rate, the late reply).

#include "hexcheck.h"
#include "hexgen.h"
#include "instrumentsession.h"

#include <QProcess>
#include <QRegularExpression>
#include <QSerialPort>
#include <QTemporaryDir>
#include <QtTest>
#include <unistd.h>

namespace {

// A record from its bytes (count, address, type, data), with its checksum.
QByteArray rawRecord(const QByteArray &bytes) {
    // Intel HEX checksum: the two's complement of the byte sum, so all bytes of a record, checksum
    // included, add up to 0 mod 256. For 00 00 00 06 the sum is 06 and the checksum FA. The count
    // byte is taken as given, so a record can be wrong in one field and still have a sound
    // checksum.
    quint8 sum = 0;
    for (const char b : bytes)
        sum = quint8(sum + quint8(b));
    return ':' + (bytes + char(quint8(-sum))).toHex().toUpper();
}

// Gives dataRecords data records plus the end-of-file record, so records(3) holds 4. Data lengths
// cycle through 4, 5, 6 and 7 bytes, which keeps a check from passing on one fixed record size.
QList<QByteArray> records(int dataRecords) {
    QList<QByteArray> list;
    for (int i = 0; i < dataRecords; ++i)
        list << HexGen::dataRecord(quint16(i * 4), QByteArray::fromHex("0102030405060708").left(4 + i % 4));
    list << HexGen::endOfFileRecord();
    return list;
}

// Wraps a payload in the 0x02 and 0x04 that delimit a frame in both directions; the hex text of an
// upload travels between frames, unwrapped.
QByteArray frame(const QByteArray &payload) {
    return '\x02' + payload + '\x04';
}

QString eventsOf(const QList<InstrumentSession::Output> &outputs) {
    QStringList all;
    for (const auto &out : outputs)
        all += out.events;
    return all.join(QLatin1Char('\n'));
}

// Returns an empty string for a regular file or a missing path, so comparing with an expected
// target also proves that the path is a link.
QString symlinkTarget(const QString &path) {
    return QFileInfo(path).isSymLink() ? QFile::symLinkTarget(path) : QString();
}

// Runs the real program and gathers its standard output. The path comes from the environment
// variable CORVANE_INSTRUMENT, which must be set before the test runs.
struct InstrumentProcess {
    QProcess process;
    QString output;

    bool start(const QStringList &arguments) {
        process.setProgram(qEnvironmentVariable("CORVANE_INSTRUMENT"));
        process.setArguments(arguments);
        process.start();
        // Being started is not enough: the tests use the link straight away, so this also waits
        // for the "ready " line.
        return process.waitForStarted(5000) && waitFor(QStringLiteral("ready "), 5000);
    }

    // Searches everything printed so far, not only new output, so text that arrived during an
    // earlier wait is found at once. The 50 ms slices keep the deadline honest when the program
    // prints nothing.
    bool waitFor(const QString &text, int ms) {
        QElapsedTimer clock;
        clock.start();
        while (!output.contains(text) && clock.elapsed() < ms) {
            process.waitForReadyRead(50);
            output += QString::fromLocal8Bit(process.readAllStandardOutput());
        }
        return output.contains(text);
    }

    // Returns the first capture of the first match. MultilineOption lets ^ match at each line
    // start. With no match the result is -1, which \d+ can't produce, so callers can tell a
    // missing line from a zero.
    qint64 number(const QString &pattern) {
        const QRegularExpressionMatch m =
            QRegularExpression(pattern, QRegularExpression::MultilineOption).match(output);
        return m.hasMatch() ? m.captured(1).toLongLong() : -1;
    }

    // A failed QVERIFY returns from the test function at once, so the process may still be running
    // here. Killing it keeps it from outliving its test.
    ~InstrumentProcess() {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(2000);
        }
    }
};

} // namespace

// Tests at three levels: checkIntelHex on plain text, InstrumentSession fed bytes with made-up
// times and so without real waiting, and the whole program over its link. Qt Test runs a slot once
// for each row that its _data namesake adds.
class TestVirtualInstrument : public QObject {
    Q_OBJECT

private slots:
    void hexCheck_data();
    void hexCheck();
    void answersTheVFrame_data();
    void answersTheVFrame();
    void timesTheWaitsAtItsEnd();
    void framesSplitAcrossReadsAndSecondUpload();
    void linkIsReplacedAndRemovedOnTerminate();
    void refusesToReplaceWhatIsNotALink();
    void readsAtTheLineRateAndAnswersLate();
};

void TestVirtualInstrument::hexCheck_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("records");     // when sound
    QTest::addColumn<QString>("problem"); // empty when sound

    const QList<QByteArray> r = records(3);
    const QByteArray eof = HexGen::endOfFileRecord();
    QTest::newRow("back to back") << r.join() << 4 << QString();
    QTest::newRow("LF between records") << r.join('\n') + '\n' << 4 << QString();
    QTest::newRow("CR LF between records") << r.join("\r\n") + "\r\n" << 4 << QString();
    QTest::newRow("lower-case digits") << r.join().toLower() << 4 << QString();
    // Types 04 and 05 carry no program data but count as records: two of them and the end-of-file
    // record make 3.
    QTest::newRow("address records") << rawRecord(QByteArray::fromHex("02000004FFFF")) +
                                            rawRecord(QByteArray::fromHex("04000005000000CD")) + eof
                                     << 3 << QString();

    QByteArray badSum = r.join();
    // Picks the last character of the second record, the low checksum digit. Swapping in '1' for
    // '0' and '0' for anything else guarantees a changed digit.
    badSum[r[0].size() + r[1].size() - 1] = badSum[r[0].size() + r[1].size() - 1] == '0' ? '1' : '0';
    QTest::newRow("checksum") << badSum << 0 << QStringLiteral("record 2: checksum ");
    QByteArray notHex = r.join();
    notHex[5] = 'G';
    QTest::newRow("not a hex digit") << notHex << 0 << QStringLiteral("record 1: 'G' is not a hex digit");
    QByteArray control = r.join();
    // The same byte that closes a frame. Unlike 'G', it is expected in the message as a hex code,
    // since it can't be printed.
    control[5] = '\x04';
    QTest::newRow("control character") << control << 0 << QStringLiteral("record 1: 0x04 is not a hex digit");
    // Cuts the last data byte but keeps the old checksum, leaving 3 bytes under a count of 4. The
    // checksum no longer fits either, so this row also pins that the count is reported first.
    QTest::newRow("a data byte missing")
        << r[0].left(r[0].size() - 4) + r[0].right(2) + r[1] + eof << 0
        << QStringLiteral("record 1: count field says 4 data bytes, record holds 3");
    QTest::newRow("odd digits") << r[0].left(r[0].size() - 1) + eof << 0
                                << QStringLiteral("record 1: odd number of hex digits");
    // The first 9 characters are ':' and four bytes: count, address and type. The line end closes
    // the record there, one byte short of the smallest possible record.
    QTest::newRow("line end inside a record")
        << r[0].left(9) + "\r\n" + r[0].mid(9) + eof << 0 << QStringLiteral("record 1: too short");
    // rawRecord supplies a correct checksum here and in the next row, so only the type or its size
    // can be at fault.
    QTest::newRow("unknown type") << rawRecord(QByteArray::fromHex("00000006")) + eof << 0
                                  << QStringLiteral("record 1: unknown type 06");
    QTest::newRow("wrong size for type") << rawRecord(QByteArray::fromHex("0100000401")) + eof << 0
                                         << QStringLiteral("record 1: type 04 needs 2 data bytes, has 1");
    QTest::newRow("no end-of-file record") << r[0] + r[1] << 0 << QStringLiteral("no end-of-file record");
    QTest::newRow("record after end")
        << r.join() + r[0] << 0 << QStringLiteral("record 5 follows the end-of-file record");
    QTest::newRow("junk before the first record")
        << "x" + r.join() << 0 << QStringLiteral("byte 0: 0x78 where a record should start with ':'");
    // The blank is charged to the record before it: only line ends may stand between records.
    QTest::newRow("blank between records")
        << r[0] + ' ' + r[1] + eof << 0 << QStringLiteral("record 1: 0x20 is not a hex digit");
    QTest::newRow("nothing") << QByteArray() << 0 << QStringLiteral("no records");
    QTest::newRow("line ends only") << QByteArray("\r\n\r\n") << 0 << QStringLiteral("no records");
}

void TestVirtualInstrument::hexCheck() {
    QFETCH(QByteArray, text);
    QFETCH(int, records);
    QFETCH(QString, problem);

    const HexCheckResult result = checkIntelHex(text);
    if (problem.isEmpty()) {
        QVERIFY2(result.ok, qPrintable(result.problem));
        QCOMPARE(result.records, records);
        QCOMPARE(result.lineEndCharacters, int(text.count('\r') + text.count('\n')));
    } else {
        QVERIFY(!result.ok);
        // Only the start is compared, so rows can leave out details such as the checksum digits.
        QVERIFY2(result.problem.startsWith(problem), qPrintable(result.problem));
    }
}

void TestVirtualInstrument::answersTheVFrame_data() {
    QTest::addColumn<int>("answer");
    QTest::addColumn<bool>("sound");
    QTest::addColumn<QByteArray>("reply"); // how the reply frame starts; empty: no reply at all

    using A = InstrumentSession::Answer;
    QTest::newRow("check, sound") << int(A::CheckHex) << true << frame("V1.0");
    // The literal is split after \x02 because a hex escape takes every hex digit that follows;
    // unsplit, the E would become part of it.
    QTest::newRow("check, corrupted") << int(A::CheckHex) << false
                                      << QByteArray("\x02"
                                                    "E record 2: checksum 00, expected ");
    // Accept and Reject answer regardless of the hex check, hence the pairing with text that calls
    // for the opposite answer.
    QTest::newRow("accept, corrupted") << int(A::Accept) << false << frame("V1.0");
    QTest::newRow("reject, sound") << int(A::Reject) << true << frame("E rejected");
    QTest::newRow("silent, sound") << int(A::Silent) << true << QByteArray();
}

void TestVirtualInstrument::answersTheVFrame() {
    QFETCH(int, answer);
    QFETCH(bool, sound);
    QFETCH(QByteArray, reply);

    QList<QByteArray> r = records(2);
    // Record 2 holds 01 to 05 at address 4. Its bytes add up to 18 hex, so the right checksum is
    // E8 and "00" is sure to be wrong.
    if (!sound)
        r[1] = r[1].left(r[1].size() - 2) + "00";
    InstrumentSession session{InstrumentSession::Answer(answer)};
    const QByteArray upload = frame("P0") + r.join() + frame("+0") + frame("B0");
    // The upload stays open until the V frame: nothing before it may draw a reply.
    QVERIFY(!session.feed(upload, 0).reply);
    const InstrumentSession::Output out = session.feed(frame("V0"), 10);
    QVERIFY(out.uploadEnded);
    QCOMPARE(session.uploadsEnded(), 1);
    QCOMPARE(session.uploadBytes(), upload + frame("V0"));
    if (reply.isEmpty()) {
        QVERIFY(!out.reply);
        QVERIFY(out.events.contains(QStringLiteral("no reply (silent)")));
    } else {
        QVERIFY(out.reply);
        QVERIFY2(out.reply->startsWith(reply) && out.reply->endsWith('\x04'), out.reply->constData());
        // The limit covers the payload; the extra 2 are the framing bytes.
        QVERIFY(out.reply->size() <= InstrumentSession::MaxReplyLength + 2);
    }
    // The verdict is logged whatever the answer mode. The expected checksum comes from a fresh
    // records(2), as r[1] may have been altered above.
    QVERIFY(out.events.contains(sound ? QStringLiteral("hex ok 3 records")
                                      : QStringLiteral("hex bad: record 2: checksum 00, expected %1")
                                            .arg(QString::fromLatin1(records(2)[1].right(2)))));
}

void TestVirtualInstrument::timesTheWaitsAtItsEnd() {
    const QByteArray text = records(3).join();
    InstrumentSession session;
    QList<InstrumentSession::Output> outs;
    QStringList opened = session.portOpened(100);
    QCOMPARE(opened, QStringList{QStringLiteral("open at 100ms")});
    QVERIFY(session.portOpen());
    outs << session.feed("junk", 200);
    outs << session.feed(frame("P0"), 601);
    outs << session.feed(text.left(10), 2602);
    outs << session.feed(text.mid(10, 10), 2610);
    outs << session.feed(text.mid(20), 2650);
    outs << session.feed(frame("+0") + frame("B0") + frame("V0"), 7651);
    const QString events = eventsOf(outs);
    // The waits follow from the feed times: 601-100=501, 2602-601=2001 and 7651-2650=5001. Data
    // arrives at 2602, 2610 and 2650, so it spans 48 ms with gaps of 8 and 40. The rate leaves out
    // one byte, since the first only starts the clock. The stray bytes don't shift the open->P
    // wait.
    const QString expected = QStringLiteral("stray 4 bytes before frame P0\n"
                                            "frame P0 at 601ms\n"
                                            "wait open->P 501ms\n"
                                            "wait P->data 2001ms\n"
                                            "data %1 bytes in 48ms, largest gap 40ms, %2 B/s\n"
                                            "wait data->+ 5001ms\n"
                                            "frame +0 at 7651ms\n"
                                            "frame B0 at 7651ms\n"
                                            "frame V0 at 7651ms\n"
                                            "hex ok 4 records")
                                 .arg(text.size())
                                 .arg(qRound64((text.size() - 1) * 1000.0 / 48));
    QCOMPARE(events, expected);
    QCOMPARE(session.portClosed(7900), QStringList{QStringLiteral("close at 7900ms")});
    QVERIFY(!session.portOpen());
}

void TestVirtualInstrument::framesSplitAcrossReadsAndSecondUpload() {
    const QByteArray upload = frame("P0") + records(2).join() + frame("+0") + frame("B0") + frame("V0");
    InstrumentSession session(InstrumentSession::Answer::Accept);
    QList<InstrumentSession::Output> outs;
    // One byte per call is the harshest split: every frame and record is cut at every possible
    // place.
    for (const char byte : upload)
        outs << session.feed(QByteArray(1, byte), 0);
    QCOMPARE(outs.back().reply.value_or(QByteArray()), frame("V1.0"));
    // Only the last byte ends the upload; no frame came apart.
    for (qsizetype i = 0; i + 1 < outs.size(); ++i)
        QVERIFY(!outs[i].uploadEnded && !outs[i].reply);
    QVERIFY(!eventsOf(outs).contains(QLatin1String("cut short")));
    QVERIFY(eventsOf(outs).contains(QLatin1String("wait P->data 0ms")));

    // No open between the two: the second upload has no open->P wait, and its bytes alone are kept.
    const QByteArray second = frame("P0") + frame("+0") + frame("B0") + frame("V0");
    const InstrumentSession::Output out = session.feed(second, 50);
    QCOMPARE(session.uploadsEnded(), 2);
    QCOMPARE(session.uploadBytes(), second);
    QVERIFY(!out.events.join('\n').contains(QLatin1String("open->P")));
    // An upload without data still ends normally. The check finds no records, yet Accept answers
    // V1.0.
    QVERIFY(out.events.contains(QStringLiteral("data 0 bytes")));
    QVERIFY(out.events.contains(QStringLiteral("hex bad: no records")));
    QCOMPARE(out.reply.value_or(QByteArray()), frame("V1.0"));
}

void TestVirtualInstrument::linkIsReplacedAndRemovedOnTerminate() {
    QTemporaryDir dir;
    const QString link = dir.filePath(QStringLiteral("com1"));
    // A dangling link, as a killed run would leave behind. QFileInfo::exists() follows links and
    // is false for it, so the program can't rely on that alone to find it.
    QVERIFY(QFile::link(QStringLiteral("/nonexistent/pts"), link));

    InstrumentProcess instrument;
    QVERIFY2(instrument.start({QStringLiteral("--link"), link}), qPrintable(instrument.output));
    const QString slave =
        instrument.output.section(QLatin1String(" -> "), 1).section(QLatin1Char('\n'), 0, 0);
    QVERIFY2(slave.startsWith(QLatin1String("/dev/pts/")), qPrintable(instrument.output));
    QCOMPARE(symlinkTarget(link), slave);

    instrument.process.terminate();
    QVERIFY(instrument.process.waitForFinished(5000));
    // SIGTERM would by default kill the process and show as CrashExit; NormalExit proves that the
    // program caught it and left by itself, which is what gives it the chance to remove the link.
    QCOMPARE(instrument.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(instrument.process.exitCode(), 0);
    // exists() follows the link and would miss one left dangling, so isSymLink() is checked too.
    QVERIFY(!QFileInfo::exists(link) && !QFileInfo(link).isSymLink());
}

void TestVirtualInstrument::refusesToReplaceWhatIsNotALink() {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("notes.txt"));
    {
        // The inner block closes the file, and so flushes it, before the program runs.
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("keep me");
    }
    // InstrumentProcess::start() would wait for "ready ", but here the program has to exit
    // instead.
    QProcess process;
    process.start(qEnvironmentVariable("CORVANE_INSTRUMENT"), {QStringLiteral("--link"), path});
    QVERIFY(process.waitForFinished(5000));
    QCOMPARE(process.exitCode(), 2);
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("keep me"));
}

void TestVirtualInstrument::readsAtTheLineRateAndAnswersLate() {
    QTemporaryDir dir;
    const QString link = dir.filePath(QStringLiteral("com1"));
    InstrumentProcess instrument;
    // --accept is needed because the 'x' bytes sent below are not Intel HEX.
    QVERIFY2(instrument.start({QStringLiteral("--link"), link, QStringLiteral("--rate"),
                               QStringLiteral("960"), QStringLiteral("--reply-delay"), QStringLiteral("300"),
                               QStringLiteral("--accept"), QStringLiteral("--once")}),
             qPrintable(instrument.output));

    QSerialPort port(link);
    port.setBaudRate(9600);
    QVERIFY(port.open(QIODevice::ReadWrite));
    // 1920 bytes: two seconds at 960 B/s, all of it handed over at once.
    const QByteArray text = QByteArray(1920, 'x');
    port.write(frame("P0") + text + frame("+0") + frame("B0") + frame("V0"));
    while (port.bytesToWrite() > 0)
        QVERIFY(port.waitForBytesWritten(1000));
    QVERIFY2(instrument.waitFor(QStringLiteral("reply V1.0"), 6000), qPrintable(instrument.output));

    const qint64 span = instrument.number(QStringLiteral("^data 1920 bytes in (\\d+)ms"));
    // 1920 bytes at 960 B/s take about 2000 ms; the range is wider upwards to allow for a busy
    // machine.
    QVERIFY2(span >= 1900 && span <= 2500, qPrintable(instrument.output));
    const qint64 largestGap = instrument.number(QStringLiteral("^data .* largest gap (\\d+)ms"));
    // A small largest gap shows that the bytes were read steadily, not in one block around a long
    // sleep. The lower bound catches the -1 of a missing line.
    QVERIFY2(largestGap >= 0 && largestGap <= 200, qPrintable(instrument.output));
    const qint64 vAt = instrument.number(QStringLiteral("^frame V0 at (\\d+)ms"));
    const qint64 replyAt = instrument.number(QStringLiteral("^reply V1.0 at (\\d+)ms"));
    // Its reply's time is when it woke to write it: on a busy machine that is late, never early.
    QVERIFY2(replyAt - vAt >= 300 && replyAt - vAt < 1300, qPrintable(instrument.output));
    // No event loop runs here, so only the port's own wait calls fill its buffer. Anything echoed
    // or answered early during the writes would show up now.
    QCOMPARE(port.readAll(), QByteArray());
    QVERIFY(port.waitForReadyRead(1000));
    QByteArray got = port.readAll();
    // The reply is 6 bytes, 0x02, "V1.0" and 0x04, and may arrive in pieces.
    while (got.size() < 6 && port.waitForReadyRead(200))
        got += port.readAll();
    QCOMPARE(got, frame("V1.0"));

    // --once: gone as soon as the program closes its end.
    port.close();
    QVERIFY(instrument.process.waitForFinished(3000));
    QCOMPARE(instrument.process.exitCode(), 0);
    QVERIFY(!QFileInfo(link).isSymLink());
}

// The class has Q_OBJECT in a .cpp file, so the moc output must be included here, after the class
// definition, for the test to link.
QTEST_MAIN(TestVirtualInstrument)
#include "tst_virtual_instrument.moc"
