/*
 * Tests that command frames go out on a serial line byte for byte, and that what comes back is
 * judged as an answer, a refusal, silence or the program's own echo. The line tests open an MSComm
 * on a MappedPty and look at the other end; the rest feed a ReplyState directly, one character at
 * a time. The judging tests keep a fixed order: startEchoWatch, the sent bytes told to state.echo,
 * startVerification, the verification frames, the received bytes, then judgeReplies. The last
 * tests let Oracles::play run whole uploads over random damaged echoes, drawn from a seed that is
 * printed with each failure.
 */
#include "commandframes.h"
#include "hexgen.h"
#include "linechecks.h"
#include "mscomm.h"
#include "oracles.h"

#include <QRandomGenerator>
#include <QTest>

namespace {

// The callers construct their MappedPty first, so the port exists when it is opened here. InputLen
// 1 makes each read hand over a single character, which the event counts in replyRulesOverTheLine
// rely on.
void openLine(MSComm &comm) {
    comm.setCommPort(1);
    comm.setSettings(QStringLiteral("9600,N,8,1"));
    comm.setHandshaking(0);
    comm.setInputLen(1);
    comm.setPortOpen(true);
}

// Reply bytes as written in the test tables: S is STX, E is EOT, everything else is itself.
QByteArray wire(QByteArray bytes) {
    // Every capital S and E is replaced, so a text that holds one of them as a letter can't go
    // through here. Such rows spell out their control bytes instead, as "E rejected" does.
    bytes.replace('S', '\x02').replace('E', '\x04');
    return bytes;
}

// The cast to uchar keeps bytes from 0x80 up as the same Latin-1 code: 0xff becomes U+00FF, also
// where char is signed.
void receive(ReplyState &state, const QByteArray &bytes) {
    for (const char byte : bytes)
        handleReplyCharacter(state, QString(QChar(uchar(byte))));
}

// With the line ends taken out, only the characters of the records are left as the file's data.
QByteArray fileCharacters(int records) {
    return HexGen::file(records).replace("\r\n", "");
}

// A byte as a damaged line gives it back: lost, changed into another, or with one more beside it.
QByteArray damaged(char byte, QRandomGenerator &random) {
    switch (random.bounded(3)) {
    case 0:
        return {};
    case 1:
        // The mask runs from 1 to 255 and is never 0, so the byte really changes; 0x56 with mask 1
        // gives 0x57. The result may well be an STX or an EOT.
        return QByteArray(1, char(uchar(byte) ^ uchar(1 + random.bounded(255))));
    default: {
        const char added = char(random.bounded(256));
        // The extra byte can have any value, control characters included, and lands after or
        // before the real one with equal chance.
        return random.bounded(2) ? QByteArray(1, byte) + added : QByteArray(1, added) + byte;
    }
    }
}

// Keeps one entry for each sent byte. A test can then empty an entry or put two bytes in it
// without moving the positions of the others.
QList<QByteArray> wholeEcho(const QByteArray &sent) {
    QList<QByteArray> back;
    back.reserve(sent.size());
    for (const char byte : sent)
        back << QByteArray(1, byte);
    return back;
}

quint32 echoSeed() {
    // A fixed seed, so a failure comes back; another can be tried from the environment.
    const QByteArray given = qgetenv("CORVANE_ECHO_SEED");
    // Text that isn't a plain decimal number makes toUInt return 0, and the run then uses seed 0
    // without a message.
    return given.isEmpty() ? 20240601u : given.toUInt();
}

} // namespace

// Qt Test runs each private slot as a test and takes its rows from the slot of the same name
// ending in _data. The tests keep their ports and reply states as locals, so nothing carries over
// from one to the next.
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
    void ownFrameText_data();
    void ownFrameText();
    void noEchoIsEverAnAnswer();
    void instrumentBehindAnEchoStillAnswers();
    void echoLongAfterItsBytesIsSeenByItsFrames();
};

// Expected bytes are 02, the command, the value and 04, all as plain characters: "AB" with "12"
// gives 02 41 42 31 32 04.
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
    // The value is passed by reference, and sending an empty one also writes the "0" back into the
    // caller's string; valueAfter pins that down.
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
    // A second read must find nothing, so a frame with extra bytes behind the right ones fails
    // too.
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
    // Four frames of four bytes make 16 bytes in all. The order "+", "B", "V" matters beyond this
    // test, since the echo tests build their expected echoes from it.
    const QByteArray bytes = wire("SP0ES+0ESB0ESV0E");
    QCOMPARE(line.pty.readExactly(bytes.size(), 2000), bytes);
    QCOMPARE(frameText(ProgramFrame), QString::fromLatin1(wire("SP0E")));
}

void TestCommandFrames::sendCommandOnClosedPortDoesNothing() {
    MappedPty line;
    MSComm comm;
    comm.setCommPort(1);
    // Starts empty on purpose: an open port would turn it into "0", so an unchanged value shows
    // that the call did nothing.
    QString value;
    QVERIFY(!failureOf([&] { SendCommand(comm, QStringLiteral("P"), value); }));
    QVERIFY(value.isEmpty());
    QVERIFY(!comm.PortOpen());

    // Opening afterwards shows nothing was held back for later either.
    openLine(comm);
    QCOMPARE(line.pty.read(100), QByteArray());
}

// The rows pin down four rules: STX empties the buffer and leaves the flag, EOT sets the flag by
// whether the buffer starts with a capital "V", EOT keeps the buffer, and other characters are
// appended.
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
    // The test is on the whole buffer, not on what came last: "x" plus "V" is "xV", whose first
    // character refuses.
    QTest::newRow("no STX: the old first character decides") << "x" << true << wire("VE") << "xV" << false;
    QTest::newRow("EOT leaves the buffer") << "Vab" << false << wire("E") << "Vab" << true;
    // Since EOT keeps the buffer, a second one judges the same text again and comes to the same
    // result.
    QTest::newRow("two EOTs, accepted") << "" << false << wire("SVEE") << "V" << true;
    QTest::newRow("two EOTs, refused") << "" << true << wire("SaEE") << "a" << false;
    QTest::newRow("STX mid-reply starts over") << "" << false << wire("SabSVE") << "V" << true;
    QTest::newRow("accept then refuse") << "" << false << wire("SVESNE") << "N" << false;
    QTest::newRow("refuse then accept") << "" << false << wire("SNESVE") << "V" << true;
    // The closing E has a literal of its own because a hex escape swallows all hex digits after
    // it; "\xffE" would be read as one number.
    QTest::newRow("other control characters are kept") << "" << false
                                                       << wire("S\r\n\x01\x03\x1b\x7f\xff"
                                                               "E")
                                                       << "\r\n\x01\x03\x1b\x7f\u00ff" << false;
    // The length 4 is given because a QByteArray made from a plain C string would stop at the NUL.
    // The NUL then is the first character, so the "V" behind it doesn't accept.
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

// Forwards to the shared table, so a row added there is tried both by direct calls and over the
// line.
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
    // One event per byte is expected. Once the count is reached, the short wait gives a surplus
    // event time to arrive, and the second comparison would catch it.
    QTRY_COMPARE_WITH_TIMEOUT(events, int(received.size()), 3000);
    QTest::qWait(20);
    QCOMPARE(events, int(received.size()));
    QCOMPARE(state.ReplyBuffer, bufferAfter);
    QCOMPARE(state.UploadAccepted, acceptedAfter);
}

// Both fields start out set, so a call that cleared the buffer or the flag would show.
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
    // The "V" and the loop add up to MaxReplyLength + 101 characters, so 101 are dropped. They
    // must be the latest ones: losing the "V" at the front would change the verdict at EOT.
    QCOMPARE(state.ReplyBuffer.size(), ReplyState::MaxReplyLength);
    QVERIFY(state.ReplyBuffer.startsWith(QLatin1Char('V')));
    handleReplyCharacter(state, QString(QChar(EOT)));
    QVERIFY(state.UploadAccepted);

    // Several characters at once (InputLen 0) are cut at the bound too.
    ReplyState chunked;
    // The "N" in front tells which end is cut. If the oldest characters made room for the new
    // ones, the buffer would start with "V" and the EOT would accept.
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
    // The running alphabet makes a lost, doubled or swapped character visible. It also contains S
    // and E as letters, so only the framing around it goes through wire().
    for (int i = 0; i < 3000; ++i)
        reply.append(char('A' + i % 26));
    // Replaces the "A" at the front, without which the reply would be refused and the wait below
    // would run out.
    reply[0] = 'V';
    line.pty.write("noise" + wire("S") + reply + wire("E"));
    QTRY_VERIFY_WITH_TIMEOUT(state.UploadAccepted, 5000);
    QCOMPARE(state.ReplyBuffer, QString::fromLatin1(reply));
}

// Verdicts are stored as int because the column type is int, and a scoped enum doesn't convert by
// itself.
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
    // The "V" that came in before startVerification doesn't count for a reply ended afterwards, so
    // the lone EOT gives a refusal instead of an acceptance.
    QTest::newRow("an accepting reply begun before, ended since") << wire("SV") << wire("E") << rejected;
    QTest::newRow("the frames straight back") << QByteArray() << wire("S+0ESB0ESV0E") << onlyEcho;
    QTest::newRow("the frames back, then a reply") << QByteArray() << wire("S+0ESB0ESV0ESV1.0E") << accepted;
}

void TestCommandFrames::judgedSinceVerification() {
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, after);
    QFETCH(int, verdict);

    ReplyState state;
    startEchoWatch(state);
    state.echo.sent(frameBytes(ProgramFrame));
    receive(state, before);
    // This call is the dividing line: a complete accepting reply received before it leaves the
    // verdict at NoReply if nothing follows.
    startVerification(state);
    for (const CommandFrame &frame : VerificationFrames)
        state.echo.sent(frameBytes(frame));
    receive(state, after);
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
            // A "V" added right after the STX of the "+" frame gives "V+0", which the plain reply
            // rules would accept. Only the comparison with the program's own frames keeps it from
            // being an answer.
            for (const char added : {'\x00', 'X', 'V'}) {
                QByteArray echo = frames;
                // Frames are four bytes long: frame 1 at 2 is offset 6, between the "B" and its
                // "0".
                echo.insert(frame * 4 + at, added);
                QTest::addRow("a byte 0x%02x added to the %s frame at %d", uchar(added), names[frame], at)
                    << true << echo << onlyEcho << QString();
            }
        }
    }
    // Losing byte 8, the STX of the "V" frame, leaves the "B" text in the buffer, and the two run
    // together as "B0V0".
    for (int lost = 0; lost < frames.size(); ++lost) {
        // Without the last EOT the "V" frame never ends, and the "B" frame is the last own frame.
        QTest::addRow("byte %d lost", lost)
            << true << QByteArray(frames).remove(lost, 1) << onlyEcho << QString();
    }
    for (int k = 0; k <= frames.size(); ++k) {
        // The first EOT is byte 4, so with fewer bytes no reply has ended yet; from there on "+0"
        // is complete and known as an echo.
        QTest::addRow("only the first %d bytes back", k)
            << true << frames.left(k) << (k < 4 ? int(ReplyVerdict::NoReply) : onlyEcho) << QString();
    }
    QTest::newRow("echo, then the instrument accepts")
        << true << frames + wire("SV1.0E") << accepted << QStringLiteral("V1.0");
    // Written without wire(), which would turn the "E" of the text into an EOT. The literal is
    // split because "\x02E" would be read as a single escape.
    QTest::newRow("echo, then the instrument refuses") << true
                                                       << frames + QByteArray("\x02"
                                                                              "E rejected\x04")
                                                       << rejected << QStringLiteral("E rejected");
    QTest::newRow("damaged echo, then the instrument accepts")
        << true << wire("S+0ESB0ESV0") + QByteArray(1, '\0') + wire("ESV1.0E") << accepted
        << QStringLiteral("V1.0");
    QTest::newRow("no echo, the instrument accepts")
        << false << wire("SV1.0E") << accepted << QStringLiteral("V1.0");
    // These are the very bytes of the echoed "V" frame. They count as an answer here because the
    // "P" frame never came back, so the line isn't known to echo.
    QTest::newRow("no echo, the instrument answers V0")
        << false << wire("SV0E") << accepted << QStringLiteral("V0");
    // The verdict and the reported text come from the last reply that was ended, not from the open
    // one now in the buffer.
    QTest::newRow("no echo, an accepting reply, then one left open")
        << false << wire("SV1.0ES>C") << accepted << QStringLiteral("V1.0");
    QTest::newRow("no echo, a refusing reply, then one left open")
        << false << wire("SN1ESV") << rejected << QStringLiteral("N1");
}

void TestCommandFrames::echoingLine() {
    QFETCH(bool, echoes);
    QFETCH(QByteArray, after);
    QFETCH(int, verdict);
    QFETCH(QString, reply);

    ReplyState state;
    startEchoWatch(state);
    state.echo.sent(frameBytes(ProgramFrame));
    // The judge is told of the file's characters as well, not just of the frames.
    state.echo.sent(":100000000C945C00");
    if (echoes)
        receive(state, wire("SP0E"));
    // Checked before the verification starts: the returned "P" frame alone must be enough to mark
    // the line as echoing, and silence must not.
    QCOMPARE(state.echo.echoes(), echoes);
    startVerification(state);
    for (const CommandFrame &frame : VerificationFrames)
        state.echo.sent(frameBytes(frame));
    receive(state, after);
    // Stays empty when the verdict is OnlyEcho or NoReply, as the rows expect; otherwise it holds
    // the reply's text without STX and EOT.
    QString said;
    QCOMPARE(int(judgeReplies(state, &said)), verdict);
    QCOMPARE(said, reply);
}

// Each frame in a run has its own allowance of one damaged byte. "PBx" is "P0" with the "0" lost
// and "B0" with the "0" changed, while "xP0y+0zB0wV0" has one byte added to each of four frames.
void TestCommandFrames::ownFrameText_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("own");

    // One frame, or several run together in the order sent, each with a byte added, lost or changed at most.
    for (const char *text : {"P0",
                             "+0",
                             "B0",
                             "V0",
                             "V",
                             "0",
                             "+",
                             "Vx",
                             "V00",
                             "xV0",
                             "Px",
                             "+0B0",
                             "+0BV0",
                             "+0B0V0",
                             "+0B0V",
                             "B0V0x",
                             "+0xB0V0",
                             "+0@\xe2"
                             "B0",
                             "PBx",
                             "P0+0B0V0",
                             "xP0y+0zB0wV0"})
        QTest::newRow(text) << QString::fromLatin1(text) << true;
    // These need more than one damaged byte in a single frame: "V1.0" is "V0" with two bytes
    // added, and so is "V0xy". Real version replies must stay on this side.
    for (const char *text :
         {"", "V1.0", "V2.13", "Version 3", "E rejected", "xy", "V1.0V", "V0xy", "+0B0V0xy", "xyP0"})
        QTest::newRow(*text ? text : "empty") << QString::fromLatin1(text) << false;
}

void TestCommandFrames::ownFrameText() {
    QFETCH(QString, text);
    QFETCH(bool, own);
    QCOMPARE(isOwnFrameText(text), own);
}

// What comes back of the program's own bytes is never taken for an accepting answer: lost at any rate,
// late, in part, each frame with up to a byte added, lost or changed. Seeded; a failure names its case.
void TestCommandFrames::noEchoIsEverAnAnswer() {
    constexpr int CasesPerKind = 300;
    const quint32 seed = echoSeed();
    QRandomGenerator random(seed);
    int played = 0;
    QMap<int, int> verdicts;
    for (int kind = 0; kind < 4; ++kind) {
        for (int n = 0; n < CasesPerKind; ++n) {
            Oracles::EchoCase c;
            // Half of the cases draw a short lag of 0 to 39, the others anything from 0 to 1999.
            c.lag = random.bounded(2) ? random.bounded(40) : random.bounded(2000);
            c.data = fileCharacters(kind == 0 ? 8 + random.bounded(53) : 1 + random.bounded(60));
            const QByteArray sent = Oracles::sentBy(c.data);
            // The sent bytes are the "P" frame, the data and the three verification frames. With
            // 40 characters of data that is 56 bytes, and the frames start at 0, 44, 48 and 52.
            const qsizetype frames[] = {0, sent.size() - 12, sent.size() - 8, sent.size() - 4};
            // A frame's bytes added, lost or changed come to one at most; the file's bytes have no limit.
            QSet<qsizetype> damagedFrames;
            // Needs c.back filled to the length of sent. A second hit on the same frame is
            // dropped, while bytes outside the frames are damaged each time. The plain losses of
            // kinds 0 and 1 don't pass through here and aren't counted.
            const auto damage = [&](qsizetype i) {
                for (const qsizetype frame : frames) {
                    if (i >= frame && i < frame + 4) {
                        if (damagedFrames.contains(frame))
                            return;
                        damagedFrames.insert(frame);
                    }
                }
                c.back[i] = damaged(sent[i], random);
            };
            switch (kind) {
            case 0: {
                // Every byte lost at a rate; now and then a byte of the file or of a frame changed or
                // doubled.
                const int lossPerMille = 10 + random.bounded(291);
                const int damagePerMille = random.bounded(21);
                c.back = wholeEcho(sent);
                for (qsizetype i = 0; i < sent.size(); ++i) {
                    // One roll decides both: with 100 lost and 20 damaged per thousand, 0 to 99
                    // loses the byte, 100 to 119 damages it and the rest keeps it.
                    const int roll = random.bounded(1000);
                    if (roll < lossPerMille)
                        c.back[i].clear();
                    else if (roll < lossPerMille + damagePerMille)
                        damage(i);
                }
                c.name =
                    QStringLiteral("%1 in 1000 bytes lost, %2 damaged").arg(lossPerMille).arg(damagePerMille);
                break;
            }
            case 1: {
                // A byte lost in the "P" frame, in the file's first 16 characters, in the "V" frame: some or
                // all.
                c.back = wholeEcho(sent);
                // A bit set for the three places, drawn again while it is 0 so that something is
                // lost; 5 means the "P" frame and the "V" frame.
                int places = 0;
                while (places == 0)
                    places = random.bounded(8);
                QStringList where;
                if (places & 1) {
                    c.back[random.bounded(4)].clear();
                    where << QStringLiteral("P frame");
                }
                if (places & 2) {
                    // The offset 4 skips the "P" frame. The bound follows the data's size, so
                    // short data can't push the loss into the frames behind it.
                    c.back[4 + random.bounded(int(std::min<qsizetype>(16, c.data.size())))].clear();
                    where << QStringLiteral("first 16 characters");
                }
                if (places & 4) {
                    c.back[frames[3] + random.bounded(4)].clear();
                    where << QStringLiteral("V frame");
                }
                c.name = QStringLiteral("one byte lost in each of: ") + where.join(QStringLiteral(", "));
                break;
            }
            case 2: {
                // Silent until the "+" frame, then its frames back, some damaged.
                c.back = QList<QByteArray>(sent.size());
                for (qsizetype i = frames[1]; i < sent.size(); ++i)
                    c.back[i] = QByteArray(1, sent[i]);
                QStringList which;
                for (int k = 1; k < 4; ++k) {
                    if (random.bounded(3) != 0) {
                        damage(frames[k] + random.bounded(4));
                        // k starts at 1 to match the frames array, so the "?" merely fills place
                        // 0.
                        which << QString(QLatin1Char("?+BV"[k]));
                    }
                }
                c.name =
                    QStringLiteral("silent until the + frame, then damaged: ") + which.join(QLatin1Char(' '));
                break;
            }
            default: {
                // Only stretches come back (an adapter that echoes now and then), each with a byte damaged at
                // most.
                c.back = QList<QByteArray>(sent.size());
                const int stretches = 1 + random.bounded(4);
                QStringList said;
                for (int k = 0; k < stretches; ++k) {
                    const qsizetype length = std::min<qsizetype>(sent.size(), 17 + random.bounded(120));
                    // bounded() leaves out its upper limit, hence the + 1: a stretch as long as
                    // everything sent gets bounded(1), which is 0.
                    const qsizetype start = random.bounded(int(sent.size() - length + 1));
                    for (qsizetype i = start; i < start + length; ++i) {
                        // Stretches may overlap. Bytes already there are left alone, so a change
                        // made by an earlier stretch isn't undone.
                        if (c.back[i].isEmpty())
                            c.back[i] = QByteArray(1, sent[i]);
                    }
                    if (random.bounded(2))
                        damage(start + random.bounded(int(length)));
                    said << QStringLiteral("%1..%2").arg(start).arg(start + length);
                }
                c.name = QStringLiteral("only bytes %1 of %2 back")
                             .arg(said.join(QLatin1Char(' ')))
                             .arg(sent.size());
                break;
            }
            }
            const Oracles::Played result = Oracles::play(c);
            const QString what = QStringLiteral("seed %1, kind %2, case %3: %4, lag %5; reply \"%6\"")
                                     .arg(seed)
                                     .arg(kind)
                                     .arg(n)
                                     .arg(c.name)
                                     .arg(c.lag)
                                     .arg(result.reply);
            // Every case gives the judge something to go on, else it could be an instrument's "V0".
            QVERIFY2(Oracles::showsEcho(sent, result), qPrintable(what));
            QVERIFY2(result.echoes, qPrintable(what));
            // A refusal is allowed here, for badly damaged text may look like neither a frame nor
            // an answer. What must not happen is an acceptance.
            QVERIFY2(result.verdict != ReplyVerdict::Accepted, qPrintable(what));
            ++verdicts[int(result.verdict)];
            ++played;
        }
    }
    // Four kinds of 300 cases give 1200; this guards against the loops being cut down unnoticed.
    QVERIFY(played >= 1000);
    qInfo("%d cases, seed %u: only echo %d, no reply %d, rejected %d", played, seed,
          verdicts.value(int(ReplyVerdict::OnlyEcho)), verdicts.value(int(ReplyVerdict::NoReply)),
          verdicts.value(int(ReplyVerdict::Rejected)));
}

// A half-duplex adapter gives back all it sends, whole or lossy, and the instrument behind it answers:
// accepted. So is "V0" on a line that never gave anything back.
void TestCommandFrames::instrumentBehindAnEchoStillAnswers() {
    // The + 1 gives this test a random sequence different from that of noEchoIsEverAnAnswer.
    const quint32 seed = echoSeed() + 1;
    QRandomGenerator random(seed);
    const QByteArray versions[] = {"V1.0", "V2.13", "V10.4.1", "Version 3"};
    for (int n = 0; n < 300; ++n) {
        Oracles::EchoCase c;
        c.data = fileCharacters(1 + random.bounded(60));
        const QByteArray sent = Oracles::sentBy(c.data);
        c.lag = random.bounded(600);
        // Of the 300 cases, 200 echo and 100 are silent. "V0" is kept for the silent ones, since
        // on an echoing line it can't be told from the program's own frame.
        const bool echoing = n % 3 != 0;
        const QByteArray version = echoing ? versions[random.bounded(4)] : QByteArray("V0");
        c.answer = "\x02" + version + "\x04";
        if (echoing) {
            // Half of the echoing cases come back whole, the others lose up to 300 bytes in a
            // thousand.
            const int lossPerMille = random.bounded(2) ? 0 : random.bounded(301);
            for (const char byte : sent)
                c.back << (random.bounded(1000) < lossPerMille ? QByteArray() : QByteArray(1, byte));
            c.name = QStringLiteral("an echo losing %1 %2, then %3")
                         .arg(lossPerMille)
                         .arg(QChar(0x2030))
                         .arg(QString::fromLatin1(version));
        } else {
            c.back = QList<QByteArray>(sent.size());
            c.name = QStringLiteral("no echo, then V0");
        }
        const Oracles::Played result = Oracles::play(c);
        const QString what = QStringLiteral("seed %1, case %2: %3").arg(seed).arg(n).arg(c.name);
        QVERIFY2(result.verdict == ReplyVerdict::Accepted, qPrintable(what));
        // The text must be the instrument's alone, with no remains of the echo in front of it.
        QCOMPARE(result.reply, QString::fromLatin1(version));
    }
}

// A line that gives back its bytes only long after they went out (more than the judge keeps of its
// output) still shows itself by the frames it gives back.
void TestCommandFrames::echoLongAfterItsBytesIsSeenByItsFrames() {
    Oracles::EchoCase c;
    c.data = fileCharacters(400);
    const QByteArray sent = Oracles::sentBy(c.data);
    // Makes sure the data really outgrows the window; with a larger Window the test would
    // otherwise pass without trying the late echo.
    QVERIFY(c.data.size() > 2 * EchoJudge::Window);
    c.lag = 3 * EchoJudge::Window;
    c.back = wholeEcho(sent);
    // Only the file's first characters, long gone from the window, come back before the frames.
    for (qsizetype i = 4 + 16; i < sent.size() - 12; ++i)
        c.back[i].clear();
    // Without its STX the "P" frame doesn't come back whole, so the three verification frames have
    // to give the echo away.
    c.back[0].clear();
    const Oracles::Played result = Oracles::play(c);
    QCOMPARE(int(result.verdict), int(ReplyVerdict::OnlyEcho));
}

// Runs with a QCoreApplication, so no display is needed. The moc file is included last because the
// Q_OBJECT class is defined in this source and must be known first.
QTEST_GUILESS_MAIN(TestCommandFrames)
#include "tst_commandframes.moc"
