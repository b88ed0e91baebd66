/*
 * Checks how serial-port and device-server failures become a Failure with a number and a sentence
 * for the operator. No port or connection is opened: error codes and texts are made up and passed
 * to SerialErrors. Two tables drive the open failures. Local rows start from a Qt error and an
 * errno and pass through QSerialLine::openReason, while network rows give the reason directly.
 * Each row is then tried twice, for a port named by COM number and for one named by address, and
 * the number must be the same both times.
 */
#include "qserialline.h"
#include "serialerrors.h"

#include <QTest>
#include <cerrno>

namespace {

// What the operator reads: the description in the box's sentence, the advice after it.
QString said(const Failure &failure) {
    // The joining blank is added only when advice follows, so a bare description keeps no trailing
    // space.
    return failure.advice().isEmpty() ? failure.description()
                                      : failure.description() + QLatin1Char(' ') + failure.advice();
}

// The box's sentence holds what happened; what to do goes after it.
bool adviceApart(const Failure &failure) {
    // The matches are case-sensitive, so "check" in mid-sentence passes. "Ask " keeps its blank so
    // that a word such as "Asked" passes too.
    const QString d = failure.description();
    return !d.contains(QLatin1String("Check")) && !d.contains(QLatin1String("Ask ")) &&
           !d.contains(QLatin1String("Raise")) && !d.contains(QLatin1String("Another program"));
}

} // namespace

// Qt Test runs the private slots as tests and pairs a slot with its table by the "_data" suffix,
// so a test and its table must be renamed together.
class TestSerialErrors : public QObject {
    Q_OBJECT

private slots:
    void openFailures_data();
    void openFailures();
    void lineAndStallFailures();
    void notAPort();
    void networkFailures_data();
    void networkFailures();
};

void TestSerialErrors::openFailures_data() {
    QTest::addColumn<QSerialPort::SerialPortError>("error");
    // The errno at the time of the failure; 0 where the system reported none.
    QTest::addColumn<int>("systemError");
    QTest::addColumn<QString>("platformText");
    // Held as int because QCOMPARE needs the same type on both sides; the rows cast the Failure
    // enumerators to match.
    QTest::addColumn<int>("number");
    QTest::addColumn<QString>("mentions");
    QTest::addColumn<QString>("byNumber"); // how the sentence names COM4 at /dev/pts/4

    const QString withAddress = QStringLiteral("COM4 (/dev/pts/4)");
    // The platform's words are those of a German desktop: only the codes may decide.
    QTest::newRow("no device") << QSerialPort::DeviceNotFoundError << ENOENT
                               << "Datei oder Verzeichnis nicht gefunden" << int(Failure::InvalidPort)
                               << "no device at /dev/pts/4"
                               << "COM4 is not connected";
    // With PermissionError, errno decides. Here it is 0, so nothing in the system refused access
    // and the port counts as in use; with EACCES the same Qt error means access denied.
    QTest::newRow("another program's lock file (the device itself opens)")
        << QSerialPort::PermissionError << 0 << "Berechtigungsfehler beim Sperren des Geräts"
        << int(Failure::PortAlreadyOpen) << "in use" << withAddress;
    QTest::newRow("our own lock on the device, taken under another name")
        << QSerialPort::PermissionError << EWOULDBLOCK << "the device is locked"
        << int(Failure::PortAlreadyOpen) << "in use" << withAddress;
    // EBUSY is what open() gives for a terminal that another process has put in exclusive mode.
    QTest::newRow("held exclusively")
        << QSerialPort::PermissionError << EBUSY << "Das Gerät oder die Ressource ist belegt"
        << int(Failure::PortAlreadyOpen) << "in use" << withAddress;
    QTest::newRow("no permission") << QSerialPort::PermissionError << EACCES << "Keine Berechtigung"
                                   << int(Failure::PortAccessDenied) << "dialout" << withAddress;
    // The text is a trap: a mapping that searched it for "busy" would report the port as in use,
    // but EACCES must win.
    QTest::newRow("no permission, says busy in its words")
        << QSerialPort::PermissionError << EACCES << "busy" << int(Failure::PortAccessDenied) << "dialout"
        << withAddress;
    QTest::newRow("already open") << QSerialPort::OpenError << 0 << "Gerät ist bereits geöffnet"
                                  << int(Failure::PortAlreadyOpen) << "already open"
                                  << "COM4";
    // ENOTTY is how a terminal ioctl fails on something that is not a terminal, such as an
    // ordinary file.
    QTest::newRow("not a serial device")
        << QSerialPort::UnsupportedOperationError << ENOTTY << "Unpassender IOCTL (I/O-Control) für das Gerät"
        << int(Failure::NotASerialDevice) << "not a serial port" << withAddress;
    // The fallback: with no more specific reason, the platform's text is the only detail, so the
    // text passed in is also the text looked for.
    QTest::newRow("anything else keeps the platform text")
        << QSerialPort::ResourceError << EIO << "Eingabe-/Ausgabefehler" << int(Failure::DeviceError)
        << "Eingabe-/Ausgabefehler" << withAddress;
}

// Qt's codes through the line's own reasons to a failure. A port named by its number is described with
// its address, one named by its address by that alone.
void TestSerialErrors::openFailures() {
    QFETCH(QSerialPort::SerialPortError, error);
    QFETCH(int, systemError);
    QFETCH(QString, platformText);
    QFETCH(int, number);
    QFETCH(QString, mentions);
    QFETCH(QString, byNumber);

    const QString address = QStringLiteral("/dev/pts/4");
    // Only the two codes go into the reason; the text travels beside it. PermissionError with
    // EACCES, for example, must end as PortAccessDenied whatever the text says.
    const SerialLine::OpenError why{QSerialLine::openReason(error, systemError), platformText};
    const Failure numbered = SerialErrors::openFailure(Port::com(4), address, why);
    QCOMPARE(numbered.number(), number);
    QVERIFY2(numbered.description().contains(byNumber), qPrintable(numbered.description()));
    QVERIFY2(said(numbered).contains(mentions), qPrintable(said(numbered)));
    QVERIFY2(adviceApart(numbered), qPrintable(numbered.description()));

    // The same failure again with only the port's name changed, so a difference in number could
    // come only from the naming.
    const Failure addressed = SerialErrors::openFailure(Port::at(address), address, why);
    QCOMPARE(addressed.number(), number);
    QVERIFY2(addressed.description().contains(address), qPrintable(addressed.description()));
    QVERIFY2(!addressed.description().contains(QLatin1String("COM")), qPrintable(addressed.description()));
    // Catches the address being repeated after itself, as in "/dev/pts/4 (/dev/pts/4)".
    QVERIFY2(!addressed.description().contains(QLatin1String("(/dev")), qPrintable(addressed.description()));
    QVERIFY2(said(addressed).contains(mentions), qPrintable(said(addressed)));
}

void TestSerialErrors::lineAndStallFailures() {
    const QString address = QStringLiteral("/dev/ttyUSB0");
    // The percent sign must come through untouched. Used as a printf format, "% g" in this text
    // would be taken for a conversion.
    const Failure lost = SerialErrors::lineFailure(Port::com(2), address, QStringLiteral("100% gone"));
    QCOMPARE(lost.number(), int(Failure::DeviceError));
    QVERIFY2(lost.description().contains(QLatin1String("COM2 (/dev/ttyUSB0) failed: 100% gone.")),
             qPrintable(lost.description()));
    const Failure lostAt = SerialErrors::lineFailure(Port::at(address), address, QStringLiteral("100% gone"));
    QVERIFY2(lostAt.description().contains(QLatin1String("on /dev/ttyUSB0 failed: 100% gone.")),
             qPrintable(lostAt.description()));

    // The time is in milliseconds: 5000 must read "5 seconds", while 300, less than a second,
    // stays "300 ms".
    const Failure stall = SerialErrors::stallFailure(Port::com(2), 5000);
    QCOMPARE(stall.number(), int(Failure::WriteTimeout));
    QVERIFY2(stall.description().contains(QLatin1String("COM2 took no data for 5 seconds")),
             qPrintable(stall.description()));
    const Failure stallAt = SerialErrors::stallFailure(Port::at(address), 300);
    QVERIFY2(stallAt.description().contains(QLatin1String("/dev/ttyUSB0 took no data for 300 ms")),
             qPrintable(stallAt.description()));
}

void TestSerialErrors::notAPort() {
    // The number has no address here, so the sentence must name COM9 alone, without empty
    // brackets.
    const Failure unmapped = SerialErrors::notAPort(Port::com(9), QString());
    QCOMPARE(unmapped.number(), int(Failure::InvalidPort));
    QCOMPARE(unmapped.description(), QStringLiteral("COM9 is not a serial port of this computer."));
    // An address with an unknown scheme shares the InvalidPort number, but its sentence lists the
    // forms that are accepted.
    const Failure unknownKind = SerialErrors::notAPort(Port::at(QStringLiteral("socket://lab:4001")),
                                                       QStringLiteral("socket://lab:4001"));
    QCOMPARE(unknownKind.number(), int(Failure::InvalidPort));
    QCOMPARE(unknownKind.description(),
             QStringLiteral("socket://lab:4001 is not an address this program can open: a network port is "
                            "written tcp://HOST:PORT or rfc2217://HOST:PORT."));
}

void TestSerialErrors::networkFailures_data() {
    // Carried as int and cast back in networkFailures, so the enum itself need not be known to
    // Qt's meta-type system.
    QTest::addColumn<int>("reason");
    // Its place in the sentence depends on the reason: an explanation after a colon, a waiting
    // time, the server's own words in quotes, or nothing.
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("number");
    QTest::addColumn<QString>("sentence"); // for COM7 at rfc2217://lab-ds1:4001

    using Reason = SerialLine::OpenError::Reason;
    QTest::newRow("host not found")
        << int(Reason::HostNotFound) << "the name is not known on this network" << int(Failure::HostNotFound)
        << "The device server lab-ds1 for COM7 cannot be found: the name is not known on this network. Check "
           "its name, or use its numeric address.";
    // "Connection refused" does not appear in the expected sentence; the reason alone decides the
    // wording, and the port number is split from the host.
    QTest::newRow("refused") << int(Reason::Refused) << "Connection refused"
                             << int(Failure::ConnectionRefused)
                             << "The computer at lab-ds1 refused the connection for COM7: no device server "
                                "listens on port 4001 there. Check the port number, and that the device "
                                "server is running.";
    // The text is just the time waited, set in after "within".
    QTest::newRow("no answer")
        << int(Reason::NoAnswer) << "5 seconds" << int(Failure::NoAnswer)
        << "The device server at lab-ds1:4001 for COM7 did not answer within 5 seconds. "
           "Check that it is switched on and reachable from this computer.";
    // An empty text must leave out the whole "saying" clause, quotes included; the next row shows
    // it filled in.
    QTest::newRow("closed at once")
        << int(Reason::ServerClosed) << "" << int(Failure::ServerClosed)
        << "The device server at lab-ds1:4001 for COM7 closed the connection at once. Another program may be "
           "using the instrument's port there, or the server cannot open it.";
    QTest::newRow("closed at once, saying why")
        << int(Reason::ServerClosed) << "Port already in use" << int(Failure::ServerClosed)
        << "The device server at lab-ds1:4001 for COM7 closed the connection at once, saying \"Port already "
           "in "
           "use\". Another program may be using the instrument's port there, or the server cannot open it.";
    QTest::newRow("settings refused")
        << int(Reason::SettingsRefused) << "it set the baud rate to 115200 instead of 9600"
        << int(Failure::SettingsRefused)
        << "The device server at lab-ds1:4001 for COM7 did not set the instrument's line to 9600 baud, 8N1: "
           "it "
           "set the baud rate to 115200 instead of 9600. Set its port to 9600 baud, 8N1, or use tcp:// with "
           "a "
           "server set so itself.";
    // Unlike a refusal, the server never confirmed the setting, so the advice questions whether it
    // speaks RFC 2217 at all.
    QTest::newRow("settings not confirmed")
        << int(Reason::SettingsNotConfirmed) << "it did not confirm the stop bits within 3 seconds"
        << int(Failure::SettingsNotConfirmed)
        << "The device server at lab-ds1:4001 for COM7 did not confirm the instrument's line settings: it "
           "did "
           "not confirm the stop bits within 3 seconds. Check that it speaks RFC 2217, or use tcp:// with a "
           "server set to 9600 baud, 8N1.";
}

// Every way a device server can fail to open gets its own number and a sentence that names the server; a
// port named by its address is not given a COM number.
void TestSerialErrors::networkFailures() {
    QFETCH(int, reason);
    QFETCH(QString, text);
    QFETCH(int, number);
    QFETCH(QString, sentence);

    const QString address = QStringLiteral("rfc2217://lab-ds1:4001");
    const SerialLine::OpenError why{SerialLine::OpenError::Reason(reason), text};
    const Failure numbered = SerialErrors::openFailure(Port::com(7), address, why);
    QCOMPARE(numbered.number(), number);
    // The whole sentence is compared, so spacing and punctuation between description and advice
    // count too.
    QCOMPARE(said(numbered), sentence);
    QVERIFY2(adviceApart(numbered), qPrintable(numbered.description()));
    const Failure addressed = SerialErrors::openFailure(Port::at(address), address, why);
    QCOMPARE(addressed.number(), number);
    // remove() edits in place, hence the copy. The leading blank goes with the name: "lab-ds1 for
    // COM7 cannot" becomes "lab-ds1 cannot".
    QCOMPARE(said(addressed), QString(sentence).remove(QStringLiteral(" for COM7")));

    // Once open, a lost connection and a server that takes nothing are said in its terms too.
    const Failure lost = SerialErrors::lineFailure(Port::com(7), address,
                                                   QStringLiteral("the server closed "
                                                                  "the connection"));
    // The number is the same as for a lost local device; only the wording follows the kind of
    // address.
    QCOMPARE(lost.number(), int(Failure::DeviceError));
    QVERIFY(adviceApart(lost));
    QCOMPARE(
        said(lost),
        QStringLiteral("The connection to the device server at lab-ds1:4001 for COM7 was lost: the server "
                       "closed the connection. Check that the device server is switched on and on the "
                       "network."));
    // The third argument gives the address the port leads to. lineAndStallFailures leaves it out
    // and expects the plain wording without a device server.
    const Failure stall = SerialErrors::stallFailure(Port::at(address), 5000, address);
    QCOMPARE(stall.number(), int(Failure::WriteTimeout));
    QVERIFY(adviceApart(stall));
    QCOMPARE(said(stall), QStringLiteral("The device server at lab-ds1:4001 took no data for 5 seconds. "
                                         "Check that it is switched on, and the cable from it to the "
                                         "machine."));
}

// The guiless main creates a QCoreApplication, so this test needs no display. The moc file must be
// included because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestSerialErrors)
#include "tst_serialerrors.moc"
