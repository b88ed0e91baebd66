// The Telnet stream and the RFC 2217 negotiation, without sockets: every exchange as bytes.
#include "rfc2217session.h"
#include "telnetcodec.h"

#include <QHash>
#include <QRandomGenerator>
#include <QTest>

using Command = TelnetCodec::Command;

namespace {

// Skips spaces and other characters that are not hex digits, so the literals below can group the
// bytes command by command.
QByteArray bytes(const char *hex) {
    return QByteArray::fromHex(hex);
}

// What ser2net 4.3.11 (Debian 12) sends a client that asks as we do.
const char *const Ser2netGreeting = "fffb03 fffd03 fffb01 fffe01 fffd00 fffb00 fffd2c fffa2c6b00fff0";
// Each confirmation carries the code of its request plus 0x64: 01 is answered by 65, 02 by 66, up
// to 05 by 69. The baud rate is four bytes, high byte first, so 00002580 is 9600. The fffe03 in
// front is a DONT that acknowledges our WONT for option 3 and needs no answer.
const char *const Ser2netConfirmations =
    "fffe03 fffa2c6500002580fff0 fffa2c6608fff0 fffa2c6701fff0 fffa2c6801fff0 fffa2c6901fff0";
// Our settings requests for 9600 8N1, no flow control.
const char *const Requests9600N81 =
    "fffa2c0100002580fff0 fffa2c0208fff0 fffa2c0301fff0 fffa2c0401fff0 fffa2c0501fff0";

// Collects both outputs of a session over a whole exchange: the bytes it wants sent back to the
// server, and the bytes left for the program once the Telnet commands are taken out.
struct Fed {
    QByteArray replies;
    QByteArray data;
};

// Feeds the server's bytes in chunks of `chunk` bytes (1: every split point a read can make).
Fed feed(Rfc2217Session &session, const QByteArray &server, int chunk) {
    // The session adds to fed.data itself, while its replies come back as return values and are
    // joined here, so the result does not depend on how the stream was cut.
    Fed fed;
    // The chunk must be above zero or the loop would not advance. mid() stops at the end of the
    // array, so a last chunk shorter than the others is fine.
    for (qsizetype i = 0; i < server.size(); i += chunk)
        fed.replies += session.receive(server.mid(i, chunk), fed.data);
    return fed;
}

} // namespace

// Checks the codec alone first and then the session built on it, comparing bytes in with bytes
// out. No test waits or opens a connection: the server's side is a byte string handed to
// receive(), and a timeout is a number handed to timeoutText().
class TestTelnet : public QObject {
    Q_OBJECT

private slots:
    // Qt Test runs the private slots in this order. A slot ending in _data is not a test: it fills
    // the table for the slot of the same name, which then runs once for each row.
    void decodesAcrossReads_data();
    void decodesAcrossReads();
    void roundTripsEveryByteAtEverySplit();
    void sessionOutcome_data();
    void sessionOutcome();
    void sessionAnswersOptionsWithoutLooping();
    void sessionNeverAnswersARefusedOptionAgain();
    void sessionFollowsFlowControlNotices();
    void timeoutSaysWhatIsMissing();
};

void TestTelnet::decodesAcrossReads_data() {
    // The values streamed into a row must follow the order and the exact types of these columns,
    // and QFETCH finds them by these names.
    QTest::addColumn<QList<QByteArray>>("reads");
    QTest::addColumn<bool>("binary");
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QList<Command>>("commands");

    const QList<Command> none;
    // The literals are broken before the b because a hex escape takes in every hex digit that
    // follows, and "\xffb" would be read as one number too large for a char. The two 0xFF bytes
    // arrive in separate reads and must come out as one.
    QTest::newRow("doubled IAC split between reads") << QList<QByteArray>{"a\xff", "\xff"
                                                                                   "b"}
                                                     << true
                                                     << QByteArray("a\xff"
                                                                   "b")
                                                     << none;
    // The comma is byte 0x2C, which is option 44, so the three reads hold x, IAC WILL 44 and y.
    // The decoder has to remember the half-read command twice.
    QTest::newRow("negotiation one byte per read")
        << QList<QByteArray>{"x\xff", "\xfb", ",y"} << true << QByteArray("xy")
        << QList<Command>{{Telnet::Will, 44, {}}};
    // The value's 0xFF is sent doubled and the reads part between the two bytes. Taken for the
    // start of a new command, the second one would end the block early; the payload must come out
    // as 65 00 00 ff 01, without the option byte.
    QTest::newRow("subnegotiation with an escaped 0xFF in its value, split inside the escape")
        << QList<QByteArray>{bytes("fffa2c650000"), bytes("ff"), bytes("ff01fff0") + "z"} << true
        << QByteArray("z") << QList<Command>{{Telnet::Sb, 44, bytes("650000ff01")}};
    // Commands without an option byte are reported with option 0, and the byte after them is data
    // again: 41, 42 and 43 come out as ABC.
    QTest::newRow("one-byte commands are not data")
        << QList<QByteArray>{bytes("41fff142fff943")} << true << QByteArray("ABC")
        << QList<Command>{{Telnet::Nop, 0, {}}, {249, 0, {}}};
    // IAC WILL arrives where IAC SE should be. Both the block gathered so far and the WILL are
    // reported, in that order, and 0x44 after them is the data byte D.
    QTest::newRow("subnegotiation cut short by another command still ends")
        << QList<QByteArray>{bytes("fffa2c6b00fffb0044")} << true << QByteArray("D")
        << QList<Command>{{Telnet::Sb, 44, bytes("6b00")}, {Telnet::Will, 0, {}}};
    // The block is ten bytes over the limit. It is not reported, not even in part, but its end
    // must still be recognised, otherwise "ok" would be swallowed with it.
    QTest::newRow("oversized subnegotiation dropped, data after it kept")
        << QList<QByteArray>{bytes("fffa2c") + QByteArray(TelnetCodec::MaxSubnegotiation + 10, 'q') +
                             bytes("fff0") + "ok"}
        << true << QByteArray("ok") << none;
    // The length 4 is given because the second read begins with a NUL, where a plain C string
    // would end. The NUL is dropped although its CR came in the read before; CR LF stays two
    // bytes.
    QTest::newRow("CR NUL is CR while the server sends NVT text, even split")
        << QList<QByteArray>{QByteArray("a\r"), QByteArray("\0b\r\n", 4)} << false << QByteArray("a\rb\r\n")
        << none;
    QTest::newRow("CR NUL is two bytes once binary")
        << QList<QByteArray>{QByteArray("a\r\0b", 4)} << true << QByteArray("a\r\0b", 4) << none;
}

void TestTelnet::decodesAcrossReads() {
    QFETCH(QList<QByteArray>, reads);
    QFETCH(bool, binary);
    QFETCH(QByteArray, data);
    QFETCH(QList<Command>, commands);
    TelnetCodec codec;
    // Set before the first byte is decoded, since it decides whether a NUL after a CR is dropped.
    codec.setBinaryReceive(binary);
    QByteArray gotData;
    QList<Command> gotCommands;
    // One codec takes all the reads and appends to the same two outputs, so a command begun in one
    // read can be finished in a later one.
    for (const QByteArray &read : std::as_const(reads))
        codec.decode(read, gotData, gotCommands);
    QCOMPARE(gotData.toHex(' '), data.toHex(' '));
    QCOMPARE(gotCommands, commands);
}

void TestTelnet::roundTripsEveryByteAtEverySplit() {
    QByteArray all;
    for (int i = 0; i < 256; ++i)
        all.append(char(i));
    // Puts the awkward neighbours at the end: with the 0xFF from the loop there are four in a row,
    // then CR LF, and last a CR with nothing after it.
    all += QByteArray(3, '\xff') + "\r\n\r";
    for (const bool binary : {true, false}) {
        const QByteArray wire = TelnetCodec::encode(all, binary);
        // Each 0xFF must be doubled and no other added: the four in the input become eight on the
        // wire.
        QCOMPARE(wire.count('\xff'), 2 * all.count('\xff'));
        // Both ends are included, so one of the two reads is empty at the first and at the last
        // split.
        for (qsizetype split = 0; split <= wire.size(); ++split) {
            // A fresh codec for each split, so that nothing left over from one can hide or cause
            // an error in the next.
            TelnetCodec codec;
            codec.setBinaryReceive(binary);
            QByteArray data;
            QList<Command> commands;
            codec.decode(wire.left(split), data, commands);
            codec.decode(wire.mid(split), data, commands);
            // The commands must stay empty as well: a doubled 0xFF read as the start of a command
            // would show up there.
            QVERIFY2(data == all && commands.isEmpty(),
                     qPrintable(QStringLiteral("binary %1, split at %2").arg(binary).arg(split)));
        }
    }
}

void TestTelnet::sessionOutcome_data() {
    QTest::addColumn<qint32>("baud");
    QTest::addColumn<QByteArray>("server");
    QTest::addColumn<int>("state");
    // Only a fragment of the failure text, looked for with contains(), so a row names just the
    // part that tells its failure from the others.
    QTest::addColumn<QString>("failure");
    QTest::addColumn<QByteArray>("data");

    // The states go through the table as int, and sessionOutcome casts the session's state the
    // same way before comparing.
    const int ready = int(Rfc2217Session::State::Ready);
    const int failed = int(Rfc2217Session::State::Failed);
    const int negotiating = int(Rfc2217Session::State::Negotiating);
    const QByteArray greeting = bytes(Ser2netGreeting);
    QTest::newRow("ser2net 4.3") << 9600 << greeting + bytes(Ser2netConfirmations) << ready << QString()
                                 << QByteArray();
    QTest::newRow("notices and data between the confirmations")
        << 9600
        << greeting + bytes("fffa2c6b30fff0") + "hi" + bytes("fffa2c6a60fff0 fffa2c64") + "ser2net" +
               bytes("fff0") + bytes(Ser2netConfirmations) + bytes("ffff")
        << ready << QString() << QByteArray("hi\xff");
    QTest::newRow("a baud rate with 0xFF in it, escaped both ways")
        << 511
        << greeting +
               bytes("fffa2c65000001ffff fff0 fffa2c6608fff0 fffa2c6701fff0 fffa2c6801fff0 fffa2c6901fff0")
        << ready << QString() << QByteArray();
    // A DONT for option 44 ends the negotiation by itself: the session fails without any greeting
    // or confirmation.
    QTest::newRow("refuses the COM port option")
        << 9600 << bytes("fffe2c") << failed << QStringLiteral("does not offer serial port control")
        << QByteArray();
    // 0001c200 is 115200, where 00002580 was asked for. The first value that differs is enough;
    // the session does not wait for the other four confirmations.
    QTest::newRow("keeps its own baud rate")
        << 9600 << greeting + bytes("fffa2c650001c200fff0") << failed
        << QStringLiteral("set the baud rate to 115200 instead of 9600") << QByteArray();
    // The first three confirmations match and the fourth, 68 with value 2, does not, so a failure
    // must also be caught after earlier settings were accepted.
    QTest::newRow("two stop bits")
        << 9600 << greeting + bytes("fffa2c6500002580fff0 fffa2c6608fff0 fffa2c6701fff0 fffa2c6802fff0")
        << failed << QStringLiteral("set the stop bits to 2 instead of 1") << QByteArray();
    QTest::newRow("hardware flow control")
        << 9600
        << greeting +
               bytes("fffa2c6500002580fff0 fffa2c6608fff0 fffa2c6701fff0 fffa2c6801fff0 fffa2c6903fff0")
        << failed << QStringLiteral("set the flow control to RTS/CTS instead of none") << QByteArray();
    // Two of the five settings are confirmed. Ready needs all five, and missing ones are not a
    // failure by themselves: that is left to the caller's timeout.
    QTest::newRow("confirms only some: still waiting")
        << 9600 << greeting + bytes("fffa2c6500002580fff0 fffa2c6608fff0") << negotiating << QString()
        << QByteArray();
    // The same five confirmations that make the first row ready. Here the server has not agreed to
    // option 44, so no settings request went out for them to answer.
    QTest::newRow("a confirmation without a request does not count")
        << 9600 << bytes("fffa2c6500002580fff0 fffa2c6608fff0 fffa2c6701fff0 fffa2c6801fff0 fffa2c6901fff0")
        << negotiating << QString() << QByteArray();
}

void TestTelnet::sessionOutcome() {
    QFETCH(qint32, baud);
    QFETCH(QByteArray, server);
    QFETCH(int, state);
    QFETCH(QString, failure);
    QFETCH(QByteArray, data);
    // Whole, and one byte per read: every split point of every command.
    for (const int chunk : {int(server.size()), 1}) {
        // Only the baud rate is set; the other settings keep their defaults, which the rows rely
        // on being 8 data bits, no parity, 1 stop bit and no flow control.
        LineSettings settings;
        settings.baud = baud;
        Rfc2217Session session(settings, QStringLiteral("192.0.2.7:4001"));
        // start() comes before any receive() and returns the opening offer: WILL BINARY, DO BINARY
        // and WILL for option 44. What the server later agrees to is measured against it.
        QCOMPARE(session.start().toHex(' '), bytes("fffb00 fffd00 fffb2c").toHex(' '));
        const Fed fed = feed(session, server, chunk);
        QCOMPARE(int(session.state()), state);
        QVERIFY2(session.failureText().contains(failure), qPrintable(session.failureText()));
        QCOMPARE(fed.data.toHex(' '), data.toHex(' '));
    }
}

void TestTelnet::sessionAnswersOptionsWithoutLooping() {
    Rfc2217Session session(LineSettings{}, QStringLiteral("192.0.2.7:4001"));
    // Since BINARY and option 44 are offered here, the server's DO 00, WILL 00 and DO 2C below
    // count as agreement and get no negotiation in reply. DO 2C does release the five settings
    // requests.
    session.start();
    QByteArray data;
    // The server's greeting: refuse SGA and ECHO, agree to BINARY without repeating it, and ask for
    // the settings once the COM port option is agreed.
    QCOMPARE(session.receive(bytes(Ser2netGreeting), data).toHex(' '),
             (bytes("fffe03 fffc03 fffe01") + bytes(Requests9600N81)).toHex(' '));
    // Repeats change nothing, so they get no answer: a server that repeats cannot start a loop.
    QCOMPARE(session.receive(bytes("fffd2c fffd00 fffb00"), data), QByteArray());
    // The server confirming our refusals gets no answer either.
    QCOMPARE(session.receive(bytes("fffe03 fffc01"), data), QByteArray());
    // Options nobody asked for: refused once, and never answered again.
    QCOMPARE(session.receive(bytes("fffd18 fffb05"), data).toHex(' '), bytes("fffc18 fffe05").toHex(' '));
    QCOMPARE(session.receive(bytes("fffd18 fffb05 fffd18"), data), QByteArray());
    QVERIFY(data.isEmpty());
}

// A server that answers each refusal with the request again (DONT with WILL, WONT with DO) and turns
// options off and on: whatever it sends, each option gets a few answers at most, and the bouncing dies
// out at once. Random streams of negotiations, seeded, and the bounce played back and forth.
void TestTelnet::sessionNeverAnswersARefusedOptionAgain() {
    // The fixed seed gives the same streams on every run, so a round number in a failure message
    // can be reproduced.
    QRandomGenerator random(1143);
    const quint8 verbs[] = {Telnet::Will, Telnet::Wont, Telnet::Do, Telnet::Dont};
    for (int round = 0; round < 200; ++round) {
        Rfc2217Session session(LineSettings{}, QStringLiteral("192.0.2.7:4001"));
        session.start();
        QByteArray data;
        QHash<quint8, int> answers; // option -> answers sent for it
        // Decodes the session's replies, adds each negotiation to its option's tally and hands the
        // commands back for bouncing. The codec is new each time, so the replies passed in must
        // hold whole commands.
        const auto count = [&](const QByteArray &replies) {
            QList<TelnetCodec::Command> commands;
            TelnetCodec codec;
            QByteArray none;
            codec.decode(replies, none, commands);
            for (const TelnetCodec::Command &command : std::as_const(commands)) {
                // Settings requests are left out of the tally: they follow from agreeing to the
                // option and are not answers in the negotiation.
                if (command.verb != Telnet::Sb)
                    ++answers[command.option];
            }
            return commands;
        };
        // Options the session knows, and a few it does not, so that they come up often.
        const quint8 options[] = {Telnet::Binary,
                                  Telnet::ComPort,
                                  Telnet::Echo,
                                  Telnet::SuppressGoAhead,
                                  24,
                                  quint8(random.bounded(256))};
        QByteArray stream;
        for (int i = 0; i < 2000; ++i)
            stream += TelnetCodec::negotiation(verbs[random.bounded(4)], options[random.bounded(6)]);
        // Offsets and lengths are multiples of 3, the size of one negotiation, so each read starts
        // and ends between commands and holds at most 50 of them.
        for (qsizetype i = 0; i < stream.size(); i += 3 * qsizetype(1 + random.bounded(50)))
            count(session.receive(stream.mid(i, 3 * (1 + random.bounded(50))), data));
        // Then every answer bounced back as the opposite request until nothing more comes.
        QByteArray back = session.receive(
            TelnetCodec::negotiation(Telnet::Will, 1) + TelnetCodec::negotiation(Telnet::Do, 24), data);
        int turns = 0;
        // The cap of 100 makes an endless exchange end in the check below instead of hanging the
        // test.
        for (QList<TelnetCodec::Command> sent = count(back); !sent.isEmpty() && turns < 100; ++turns) {
            QByteArray bounced;
            for (const TelnetCodec::Command &command : std::as_const(sent)) {
                // The most stubborn partner: a refusal is met with the same request again, and an
                // agreement with a refusal.
                const quint8 opposite = command.verb == Telnet::Dont   ? Telnet::Will
                                        : command.verb == Telnet::Wont ? Telnet::Do
                                        : command.verb == Telnet::Do   ? Telnet::Wont
                                                                       : Telnet::Dont;
                if (command.verb != Telnet::Sb)
                    bounced += TelnetCodec::negotiation(opposite, command.option);
            }
            sent = count(session.receive(bounced, data));
        }
        // The loop counts a turn for each bounce the session still answered, so at most three may
        // pass before it falls silent.
        QVERIFY2(turns <= 3, qPrintable(QStringLiteral("round %1: %2 turns").arg(round).arg(turns)));
        // The tally covers the random stream and the bounces together, so three is the limit for
        // an option over the whole round. The offers from start() are not in it.
        for (auto it = answers.cbegin(); it != answers.cend(); ++it)
            QVERIFY2(it.value() <= 3, qPrintable(QStringLiteral("round %1: option %2 answered %3 times")
                                                     .arg(round)
                                                     .arg(it.key())
                                                     .arg(it.value())));
        QVERIFY(data.isEmpty());
    }
}

void TestTelnet::sessionFollowsFlowControlNotices() {
    Rfc2217Session session(LineSettings{}, QStringLiteral("192.0.2.7:4001"));
    session.start();
    QByteArray data;
    // Brings the session through the whole negotiation in one read, as the notices below belong to
    // an open line.
    session.receive(bytes(Ser2netGreeting) + bytes(Ser2netConfirmations), data);
    QVERIFY(!session.outputSuspended());
    // 6c asks us to hold our output and 6d below lets it go on. Neither carries a value, so the
    // block is the code alone.
    session.receive(bytes("fffa2c6cfff0"), data);
    QVERIFY(session.outputSuspended());
    session.receive(bytes("fffa2c6dfff0"), data);
    QVERIFY(!session.outputSuspended());
    // With BINARY agreed in both directions only 0xFF needs escaping: it is doubled, and the CR
    // goes out without a NUL behind it.
    QCOMPARE(session.encode("\xff\r"), QByteArray("\xff\xff\r"));
}

// A server that falls silent half way is told apart from one that never spoke RFC 2217 at all: only the
// latter may be a raw server, and the operator is told which address to use then.
void TestTelnet::timeoutSaysWhatIsMissing() {
    const QString server = QStringLiteral("192.0.2.7:4001");
    Rfc2217Session silent(LineSettings{}, server);
    silent.start();
    QCOMPARE(
        silent.timeoutText(3000),
        QStringLiteral("it did not answer the request for serial port control (RFC 2217) within 3 seconds; "
                       "if it is set up for raw TCP, use tcp://192.0.2.7:4001"));

    Rfc2217Session agreed(LineSettings{}, server);
    agreed.start();
    QByteArray data;
    // The greeting holds DO 2C, which is what moves the text from "did not answer" to "agreed".
    agreed.receive(bytes(Ser2netGreeting), data);
    QCOMPARE(agreed.timeoutText(3000),
             QStringLiteral("it agreed to serial port control (RFC 2217) but confirmed "
                            "none of the line settings within 3 seconds"));
    // Baud rate and data bits are confirmed, so the text must name exactly the three settings
    // left, in the order in which they were requested.
    agreed.receive(bytes("fffa2c6500002580fff0 fffa2c6608fff0"), data);
    QCOMPARE(agreed.state(), Rfc2217Session::State::Negotiating);
    QCOMPARE(agreed.timeoutText(3000),
             QStringLiteral("it did not confirm the parity, stop bits, flow control within 3 seconds"));
}

// Makes a main() without an application object, which is enough while the tests call the codec and
// the session directly. A test that needs an event loop needs another macro here.
QTEST_APPLESS_MAIN(TestTelnet)
#include "tst_telnet.moc"
