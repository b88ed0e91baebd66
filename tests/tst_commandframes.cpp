#include "commandframes.h"
#include "linechecks.h"
#include "mscomm.h"

#include <QTest>

namespace {

void openLine(MSComm &comm) {
    comm.setCommPort(1);
    comm.setSettings(QStringLiteral("9600,N,8,1"));
    comm.setHandshaking(0);
    comm.setInputLen(1);
    comm.setPortOpen(true);
}

// Reply bytes as written in the test tables: S is STX, E is EOT, everything else is itself.
QByteArray wire(QByteArray bytes) {
    bytes.replace('S', '\x02').replace('E', '\x04');
    return bytes;
}

} // namespace

class TestCommandFrames : public QObject {
    Q_OBJECT

private slots:
    void frameBytesOnTheLine_data();
    void frameBytesOnTheLine();
    void framesOfTheTableOnTheLine();
    void sendCommandOnClosedPortDoesNothing();
    void replyRules_data();
    void replyRules();
    void replyRulesOverTheLine_data();
    void replyRulesOverTheLine();
    void emptyTextChangesNothing();
    void replyBufferIsBounded();
    void longReplyArrivesWholeOverTheLine();
    void judgedSinceVerification_data();
    void judgedSinceVerification();
    void echoingLine_data();
    void echoingLine();
};

void TestCommandFrames::frameBytesOnTheLine_data() {
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("valueAfter");

    QTest::newRow("P") << "P"
                       << "0" << QByteArray::fromHex("02503004") << "0";
    QTest::newRow("+") << "+"
                       << "0" << QByteArray::fromHex("022B3004") << "0";
    QTest::newRow("B") << "B"
                       << "0" << QByteArray::fromHex("02423004") << "0";
    QTest::newRow("V") << "V"
                       << "0" << QByteArray::fromHex("02563004") << "0";
    QTest::newRow("empty value sends 0") << "P"
                                         << "" << QByteArray::fromHex("02503004") << "0";
    QTest::newRow("longer texts as they are") << "AB"
                                              << "12" << QByteArray::fromHex("024142313204") << "12";
}

void TestCommandFrames::frameBytesOnTheLine() {
    QFETCH(QString, command);
    QFETCH(QString, value);
    QFETCH(QByteArray, bytes);
    QFETCH(QString, valueAfter);

    MappedPty line;
    MSComm comm;
    openLine(comm);
    SendCommand(comm, command, value);
    QCOMPARE(value, valueAfter);
    QCOMPARE(line.pty.readExactly(bytes.size(), 2000), bytes);
    QCOMPARE(line.pty.read(50), QByteArray());
}

// The frames the upload sends are those of the table, in its order.
void TestCommandFrames::framesOfTheTableOnTheLine() {
    MappedPty line;
    MSComm comm;
    openLine(comm);
    SendCommand(comm, ProgramFrame);
    for (const CommandFrame &frame : VerificationFrames)
        SendCommand(comm, frame);
    const QByteArray bytes = wire("SP0ES+0ESB0ESV0E");
    QCOMPARE(line.pty.readExactly(bytes.size(), 2000), bytes);
    QCOMPARE(frameText(ProgramFrame), QString::fromLatin1(wire("SP0E")));
}

void TestCommandFrames::sendCommandOnClosedPortDoesNothing() {
    MappedPty line;
    MSComm comm;
    comm.setCommPort(1);
    QString value;
    QVERIFY(!failureOf([&] { SendCommand(comm, QStringLiteral("P"), value); }));
    QVERIFY(value.isEmpty());
    QVERIFY(!comm.PortOpen());

    // Opening afterwards shows nothing was held back for later either.
    openLine(comm);
    QCOMPARE(line.pty.read(100), QByteArray());
}

void TestCommandFrames::replyRules_data() {
    QTest::addColumn<QString>("bufferBefore");
    QTest::addColumn<bool>("acceptedBefore");
    QTest::addColumn<QByteArray>("received");
    QTest::addColumn<QString>("bufferAfter");
    QTest::addColumn<bool>("acceptedAfter");

    QTest::newRow("accepting reply") << "" << false << wire("SVE") << "V" << true;
    QTest::newRow("V then more") << "" << false << wire("SVersion 2E") << "Version 2" << true;
    QTest::newRow("refusing reply") << "" << true << wire("SNoE") << "No" << false;
    QTest::newRow("small v") << "" << false << wire("SvE") << "v" << false;
    QTest::newRow("blank before V") << "" << false << wire("S VE") << " V" << false;
    QTest::newRow("empty reply") << "" << true << wire("SE") << "" << false;
    QTest::newRow("characters before any STX stay") << "" << false << wire("abc") << "abc" << false;
    QTest::newRow("STX throws them away") << "old" << false << wire("abcS") << "" << false;
    QTest::newRow("STX alone leaves the flag") << "V" << true << wire("S") << "" << true;
    QTest::newRow("no STX, empty buffer: V decides") << "" << false << wire("VE") << "V" << true;
    QTest::newRow("no STX: the old first character decides") << "x" << true << wire("VE") << "xV" << false;
    QTest::newRow("EOT leaves the buffer") << "Vab" << false << wire("E") << "Vab" << true;
    QTest::newRow("two EOTs, accepted") << "" << false << wire("SVEE") << "V" << true;
    QTest::newRow("two EOTs, refused") << "" << true << wire("SaEE") << "a" << false;
    QTest::newRow("STX mid-reply starts over") << "" << false << wire("SabSVE") << "V" << true;
    QTest::newRow("accept then refuse") << "" << false << wire("SVESNE") << "N" << false;
    QTest::newRow("refuse then accept") << "" << false << wire("SNESVE") << "V" << true;
    QTest::newRow("other control characters are kept") << "" << false
                                                       << wire("S\r\n\x01\x03\x1b\x7f\xff"
                                                               "E")
                                                       << "\r\n\x01\x03\x1b\x7f\u00ff" << false;
    QTest::newRow("NUL is a character")
        << "" << false << wire(QByteArray("S\0VE", 4)) << QString(QChar(0)) + "V" << false;
}

void TestCommandFrames::replyRules() {
    QFETCH(QString, bufferBefore);
    QFETCH(bool, acceptedBefore);
    QFETCH(QByteArray, received);
    QFETCH(QString, bufferAfter);
    QFETCH(bool, acceptedAfter);

    ReplyState state;
    state.ReplyBuffer = bufferBefore;
    state.UploadAccepted = acceptedBefore;
    for (const char byte : received)
        handleReplyCharacter(state, QString(QChar(uchar(byte))));
    QCOMPARE(state.ReplyBuffer, bufferAfter);
    QCOMPARE(state.UploadAccepted, acceptedAfter);
}

void TestCommandFrames::replyRulesOverTheLine_data() {
    replyRules_data();
}

// The same table, the bytes written by the instrument's side of a pty and read by the OnComm handler.
void TestCommandFrames::replyRulesOverTheLine() {
    QFETCH(QString, bufferBefore);
    QFETCH(bool, acceptedBefore);
    QFETCH(QByteArray, received);
    QFETCH(QString, bufferAfter);
    QFETCH(bool, acceptedAfter);

    MappedPty line;
    MSComm comm;
    openLine(comm);
    ReplyState state;
    state.ReplyBuffer = bufferBefore;
    state.UploadAccepted = acceptedBefore;
    int events = 0;
    connect(&comm, &MSComm::OnComm, this, [&] {
        ++events;
        MSComm1_OnComm(comm, state);
    });

    line.pty.write(received);
    QTRY_COMPARE_WITH_TIMEOUT(events, int(received.size()), 3000);
    QTest::qWait(20);
    QCOMPARE(events, int(received.size()));
    QCOMPARE(state.ReplyBuffer, bufferAfter);
    QCOMPARE(state.UploadAccepted, acceptedAfter);
}

void TestCommandFrames::emptyTextChangesNothing() {
    ReplyState state;
    state.ReplyBuffer = QStringLiteral("Vx");
    state.UploadAccepted = true;
    handleReplyCharacter(state, QString());
    QCOMPARE(state.ReplyBuffer, QStringLiteral("Vx"));
    QVERIFY(state.UploadAccepted);

    // The handler on a port with nothing waiting reads the empty text.
    MappedPty line;
    MSComm comm;
    openLine(comm);
    MSComm1_OnComm(comm, state);
    QCOMPARE(state.ReplyBuffer, QStringLiteral("Vx"));
    QVERIFY(state.UploadAccepted);
}

void TestCommandFrames::replyBufferIsBounded() {
    ReplyState state;
    handleReplyCharacter(state, QString(QChar(STX)));
    handleReplyCharacter(state, QStringLiteral("V"));
    for (int i = 0; i < ReplyState::MaxReplyLength + 100; ++i)
        handleReplyCharacter(state, QStringLiteral("x"));
    QCOMPARE(state.ReplyBuffer.size(), ReplyState::MaxReplyLength);
    QVERIFY(state.ReplyBuffer.startsWith(QLatin1Char('V')));
    handleReplyCharacter(state, QString(QChar(EOT)));
    QVERIFY(state.UploadAccepted);

    // Several characters at once (InputLen 0) are cut at the bound too.
    ReplyState chunked;
    chunked.ReplyBuffer = QStringLiteral("N");
    chunked.UploadAccepted = true;
    handleReplyCharacter(chunked, QString(ReplyState::MaxReplyLength * 2, QLatin1Char('V')));
    QCOMPARE(chunked.ReplyBuffer.size(), ReplyState::MaxReplyLength);
    handleReplyCharacter(chunked, QString(QChar(EOT)));
    QVERIFY(!chunked.UploadAccepted);

    // An STX still starts over, and the buffer grows again.
    handleReplyCharacter(state, QString(QChar(STX)));
    handleReplyCharacter(state, QStringLiteral("ok"));
    QCOMPARE(state.ReplyBuffer, QStringLiteral("ok"));
}

void TestCommandFrames::longReplyArrivesWholeOverTheLine() {
    MappedPty line;
    MSComm comm;
    openLine(comm);
    ReplyState state;
    connect(&comm, &MSComm::OnComm, this, [&] { MSComm1_OnComm(comm, state); });

    // Longer than the control's input buffer: every character once, in order.
    QByteArray reply;
    for (int i = 0; i < 3000; ++i)
        reply.append(char('A' + i % 26));
    reply[0] = 'V';
    line.pty.write("noise" + wire("S") + reply + wire("E"));
    QTRY_VERIFY_WITH_TIMEOUT(state.UploadAccepted, 5000);
    QCOMPARE(state.ReplyBuffer, QString::fromLatin1(reply));
}

void TestCommandFrames::judgedSinceVerification_data() {
    QTest::addColumn<QByteArray>("before"); // received before the verification started
    QTest::addColumn<QByteArray>("after");
    QTest::addColumn<int>("verdict");

    const int accepted = int(ReplyVerdict::Accepted);
    const int rejected = int(ReplyVerdict::Rejected);
    const int noReply = int(ReplyVerdict::NoReply);
    const int onlyEcho = int(ReplyVerdict::OnlyEcho);
    QTest::newRow("accepting reply") << QByteArray() << wire("SV1.0E") << accepted;
    QTest::newRow("refusing reply") << QByteArray() << wire("SE1E") << rejected;
    QTest::newRow("nothing") << QByteArray() << QByteArray() << noReply;
    QTest::newRow("a reply left open") << QByteArray() << wire("SV1.0") << noReply;
    QTest::newRow("an accepting reply before, nothing since") << wire("SVE") << QByteArray() << noReply;
    QTest::newRow("an accepting reply begun before, ended since") << wire("SV") << wire("E") << rejected;
    QTest::newRow("the frames straight back") << QByteArray() << wire("S+0ESB0ESV0E") << onlyEcho;
    QTest::newRow("the frames back, then a reply") << QByteArray() << wire("S+0ESB0ESV0ESVE") << accepted;
}

void TestCommandFrames::judgedSinceVerification() {
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, after);
    QFETCH(int, verdict);

    ReplyState state;
    for (const char byte : before)
        handleReplyCharacter(state, QString(QChar(uchar(byte))));
    startVerification(state);
    for (const char byte : after)
        handleReplyCharacter(state, QString(QChar(uchar(byte))));
    QCOMPARE(int(judgeReplies(state)), verdict);
}

// A line that gives back what it is sent: its damaged copies of the program's frames are no answer; an
// instrument behind it still is. A line that gives nothing back keeps the reply rules as they are.
void TestCommandFrames::echoingLine_data() {
    QTest::addColumn<bool>("echoes"); // the "P" frame came back
    QTest::addColumn<QByteArray>("after");
    QTest::addColumn<int>("verdict");
    QTest::addColumn<QString>("reply");

    const int accepted = int(ReplyVerdict::Accepted);
    const int rejected = int(ReplyVerdict::Rejected);
    const int onlyEcho = int(ReplyVerdict::OnlyEcho);
    const QByteArray frames = wire("S+0ESB0ESV0E");
    QTest::newRow("perfect echo") << true << frames << onlyEcho << QString();
    const char *const names[] = {"+", "B", "V"};
    for (int frame = 0; frame < 3; ++frame) {
        // Before the frame, after each of its bytes.
        for (int at = 0; at <= 4; ++at) {
            for (const char added : {'\x00', 'X', 'V'}) {
                QByteArray echo = frames;
                echo.insert(frame * 4 + at, added);
                QTest::addRow("a byte 0x%02x added to the %s frame at %d", uchar(added), names[frame], at)
                    << true << echo << onlyEcho << QString();
            }
        }
    }
    for (int lost = 0; lost < frames.size(); ++lost) {
        // Without the last EOT the "V" frame never ends, and the "B" frame is the last own frame.
        QTest::addRow("byte %d lost", lost)
            << true << QByteArray(frames).remove(lost, 1) << onlyEcho << QString();
    }
    for (int k = 0; k <= frames.size(); ++k) {
        QTest::addRow("only the first %d bytes back", k)
            << true << frames.left(k) << (k < 4 ? int(ReplyVerdict::NoReply) : onlyEcho) << QString();
    }
    QTest::newRow("echo, then the instrument accepts")
        << true << frames + wire("SV1.0E") << accepted << QStringLiteral("V1.0");
    QTest::newRow("echo, then the instrument refuses") << true
                                                       << frames + QByteArray("\x02"
                                                                              "E rejected\x04")
                                                       << rejected << QStringLiteral("E rejected");
    QTest::newRow("damaged echo, then the instrument accepts")
        << true << wire("S+0ESB0ESV0") + QByteArray(1, '\0') + wire("ESV1.0E") << accepted
        << QStringLiteral("V1.0");
    QTest::newRow("no echo, the instrument accepts")
        << false << wire("SV1.0E") << accepted << QStringLiteral("V1.0");
    QTest::newRow("no echo, the instrument answers V0")
        << false << wire("SV0E") << accepted << QStringLiteral("V0");
}

void TestCommandFrames::echoingLine() {
    QFETCH(bool, echoes);
    QFETCH(QByteArray, after);
    QFETCH(int, verdict);
    QFETCH(QString, reply);

    const auto receive = [](ReplyState &state, const QByteArray &bytes) {
        for (const char byte : bytes)
            handleReplyCharacter(state, QString(QChar(uchar(byte))));
    };
    ReplyState state;
    startEchoWatch(state, QStringLiteral(":100000000C945C00"));
    if (echoes)
        receive(state, wire("SP0E"));
    QCOMPARE(state.lineEchoes, echoes);
    startVerification(state);
    receive(state, after);
    QString said;
    QCOMPARE(int(judgeReplies(state, &said)), verdict);
    QCOMPARE(said, reply);
}

QTEST_GUILESS_MAIN(TestCommandFrames)
#include "tst_commandframes.moc"
