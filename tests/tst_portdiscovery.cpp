/*
 * Checks how a COM number or a written address leads to a device. The map comes from the
 * CORVANE_PORT_MAP variable, else from the settings file, else from the built-in table; the
 * address found there is then parsed, probed, described or opened through MSComm. The variable,
 * the settings path and the device access check belong to the whole process, so tests change them
 * through scoped guards that must outlive the reads meant to see them. Pseudo-terminals take the
 * place of serial devices, which lets a test read back what was sent. A seeded random test holds
 * the parser against Oracles::allowsBuiltInTable.
 */
#include "comportexists.h"
#include "deviceaccess.h"
#include "linechecks.h"
#include "linefactory.h"
#include "mscomm.h"
#include "oracles.h"
#include "portinfo.h"
#include "portmap.h"
#include "serialline.h"

#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTest>
#include <cerrno>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using PortTable = QMap<int, QString>;
// QTest columns store their cells by metatype, so probe_data() and the QFETCH in probe() need
// DeviceProbe declared as one.
Q_DECLARE_METATYPE(DeviceProbe)

namespace {

// Reads the port map from `path` instead of the user's settings file, and with CORVANE_PORT_MAP unset
// (or set to `environment` when that is not null), for the guard's lifetime.
class SettingsGuard {
public:
    // The member guard is built before the body runs, so it has saved the variable by the time
    // qunsetenv() removes it. The separate unset is needed because a variable that is set but
    // empty still wins over the settings file and gives no port at all. Pass "" for that case and
    // a null QString for an unset variable.
    explicit SettingsGuard(const QString &path, const QString &environment = QString())
        : m_environment(environment) {
        PortMap::setSettingsFilePath(path);
        if (environment.isNull())
            qunsetenv("CORVANE_PORT_MAP");
    }
    // A null path brings the default location back. This body runs before m_environment is
    // destroyed, so the path is reset first and the variable restored after it. The path is not
    // saved, so guards for two files should follow each other and not be nested.
    ~SettingsGuard() { PortMap::setSettingsFilePath(QString()); }

private:
    PortMapGuard m_environment; // restores the variable as it was
};

// A failed open or a short write ends the program, since no caller gets a result to check.
// Truncate lets a test write a shorter text over a longer one, and the QFile closes on return, so
// the bytes are flushed before the caller reads the path.
void writeFile(const QString &path, const QByteArray &bytes) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(path));
}

// A settings file changed at random: bytes put in (line ends and separators of every kind, group and
// entry pieces), taken out, doubled, or lines swapped.
QByteArray mutated(QByteArray bytes, QRandomGenerator &random) {
    // Besides valid syntax the list holds near misses such as "[Ports]" and "port7=", Unicode line
    // separators, a byte order mark, "\xFF", which no UTF-8 text contains, and "\xC3", which
    // starts a two-byte sequence without ending it. Being static, it is built once for the
    // thousands of calls.
    static const QByteArray pieces[] = {"\r",
                                        "\n",
                                        "\r\n",
                                        "\n\r",
                                        "\v",
                                        "\f",
                                        "\t",
                                        " ",
                                        "\xC2\x85",
                                        "\xE2\x80\xA8",
                                        "\xE2\x80\xA9",
                                        "\xEF\xBB\xBF",
                                        "\x00",
                                        "\xFF",
                                        "\xC3",
                                        "[",
                                        "]",
                                        "=",
                                        ";",
                                        "#",
                                        "\"",
                                        ",",
                                        "[ports]",
                                        "[Ports]",
                                        "[files]",
                                        "[record]",
                                        "ports",
                                        "lastFolder=",
                                        "tags=",
                                        "path=",
                                        "COM",
                                        "COM7=",
                                        "port7=",
                                        "5",
                                        "07",
                                        "32768",
                                        "-1",
                                        "\xEF\xBC\x95",
                                        "/dev/ttyS0",
                                        "/x/a",
                                        "tcp://h:1"};
    // bounded(6) gives 0 to 5, so a text gets one to six changes, each applied to the result of
    // the one before.
    const int changes = 1 + random.bounded(6);
    for (int k = 0; k < changes; ++k) {
        // The upper bound is exclusive, so size + 1 makes the position after the last byte
        // possible: 10 bytes give 0 to 10, and an insertion can also append.
        const qsizetype at = bytes.isEmpty() ? 0 : random.bounded(int(bytes.size() + 1));
        switch (random.bounded(5)) {
        case 0:
        // Shares its branch with case 0, so two of the five equally likely draws insert a piece
        // from the list.
        case 1: {
            const QByteArray &piece = pieces[random.bounded(int(std::size(pieces)))];
            // The "\x00" entry is built from a C string, which ends at the first NUL, so it
            // arrives here empty. An empty piece therefore stands for one real NUL byte.
            bytes.insert(at, piece.isEmpty() ? QByteArray(1, '\0') : piece);
            break;
        }
        case 2:
            // Takes out up to 7 bytes. A draw of 0 changes nothing, and a range that runs past the
            // end is cut there.
            bytes.remove(at, random.bounded(8));
            break;
        case 3:
            // Doubles a stretch of up to 19 bytes from anywhere in the text; mid() returns fewer
            // near the end and none at the end itself.
            bytes.insert(at, bytes.mid(random.bounded(int(bytes.size() + 1)), random.bounded(20)));
            break;
        default:
            bytes.insert(at, char(random.bounded(256)));
            break;
        }
    }
    return bytes;
}

} // namespace

// Qt Test runs a slot once for each row that the slot of the same name with _data supplies. The
// class has no fields, so tests share nothing through it; what they change for the whole process
// has to be put back before they end.
class TestPortDiscovery : public QObject {
    Q_OBJECT

private slots:
    void parseMap_data();
    void parseMap();
    void builtInTable_data();
    void builtInTable();
    void environmentReplacesTheWholeTable();
    void portNamedByItsAddressNeedsNoNumber();
    void addressesTheFactoryCannotOpen_data();
    void addressesTheFactoryCannotOpen();
    void settingsFileIsWhereTheHelpSheetSays();
    void settingsFile_data();
    void settingsFile();
    void settingsFileNotReadAsMeantOffersNoPort_data();
    void settingsFileNotReadAsMeantOffersNoPort();
    void settingsFileThatIsNoPlainFileIsNotRead();
    void mapIsNeverGuessed();
    void editedMapCountsAtTheNextRead();
    void byIdLinkFromTheSettingsFileIsAPort();
    void portText_data();
    void portText();
    void describesTheDeviceALinkPointsTo();
    void looksUpAnAdapterInSysfsByItself();
    void probe_data();
    void probe();
    void deviceShutOutIsRefusedNotAbsent();
    void refusedAdviceNamesDevicesGroupAndCommand();
    void portIsFreeRightAfterAProbe();
    void probeNeverBecomesControllingTerminal();
};

void TestPortDiscovery::parseMap_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<PortTable>("table");
    QTest::addColumn<QStringList>("warnings"); // each as the operator reads it

    const QStringList none;
    // Gives the full sentence Problem::text() has to return, with entries counted from 1: at(1,
    // "COM3 has no address") becomes "CORVANE_PORT_MAP, entry 1: COM3 has no address".
    const auto at = [](int entry, const QString &what) {
        return QStringLiteral("CORVANE_PORT_MAP, entry %1: %2").arg(entry).arg(what);
    };
    QTest::newRow("two entries") << "3=/a,7=/b" << PortTable{{3, "/a"}, {7, "/b"}} << none;
    QTest::newRow("empty") << "" << PortTable{} << none;
    QTest::newRow("blanks around everything")
        << " 3 = /a ,  7=/b " << PortTable{{3, "/a"}, {7, "/b"}} << none;
    QTest::newRow("empty entries skipped") << ",3=/a,,7=/b," << PortTable{{3, "/a"}, {7, "/b"}} << none;
    // A bad entry in the variable costs itself and no more: entry 1 is dropped with a warning, and
    // COM7 behind it stays usable.
    QTest::newRow("number not a number")
        << "x=/a,7=/b" << PortTable{{7, "/b"}}
        << QStringList{at(1, "\"x\" is not understood: an entry is a COM number, \"=\" and an address")};
    QTest::newRow("number missing")
        << "=/a,7=/b" << PortTable{{7, "/b"}}
        << QStringList{at(1, "\"\" is not understood: an entry is a COM number, \"=\" and an address")};
    QTest::newRow("path missing") << "3=,7=/b" << PortTable{{7, "/b"}}
                                  << QStringList{at(1, "COM3 has no address")};
    QTest::newRow("no equals sign")
        << "3,7=/b" << PortTable{{7, "/b"}}
        << QStringList{at(1, "\"3\" is not understood: an entry is a COM number, \"=\" and an address")};
    // The warning stands at the second entry, the one that wins, and names the first, so both
    // places can be found.
    QTest::newRow("given twice: the later counts")
        << "3=/a,3=/b" << PortTable{{3, "/b"}}
        << QStringList{at(2, "COM3 is given twice (also at entry 1): this one counts")};
    // The range is that of the positive qint16 values, the type MSComm uses for CommPort(). Zero,
    // 40000 and -2 are understood as numbers and so get the range warning, not the one for text
    // that is no number.
    QTest::newRow("out of range") << "0=/a,40000=/b,-2=/c,7=/d" << PortTable{{7, "/d"}}
                                  << QStringList{
                                         at(1, "COM0 is out of range: the numbers go from 1 to 32767"),
                                         at(2, "COM40000 is out of range: the numbers go from 1 to 32767"),
                                         at(3, "COM-2 is out of range: the numbers go from 1 to 32767")};
    QTest::newRow("COM in the key")
        << "COM3=/a,7=/b" << PortTable{{7, "/b"}}
        << QStringList{at(1, "\"COM3=\" is not understood: write the number alone, as in \"3=\"")};
    // The first equals sign ends the number and later ones belong to the address, so "3=/a=b" maps
    // 3 to "/a=b".
    QTest::newRow("equals sign inside the path") << "3=/a=b" << PortTable{{3, "/a=b"}} << none;
    QTest::newRow("two-digit number") << "16=/dev/pts/9" << PortTable{{16, "/dev/pts/9"}} << none;
}

void TestPortDiscovery::parseMap() {
    QFETCH(QString, text);
    QFETCH(PortTable, table);
    QFETCH(QStringList, warnings);
    const PortMap::Map map = PortMap::parse(text);
    QCOMPARE(map.table, table);
    QStringList said;
    for (const PortMap::Problem &problem : map.warnings)
        said << problem.text();
    QCOMPARE(said, warnings);
    // Each row either keeps a port or has an empty text, so none of them is an error; mistakes in
    // single entries stay warnings.
    QVERIFY(!map.error);
}

// The rows take both ends of each run of devices: 1 to 4 are ttyS0 to ttyS3, 5 to 12 are ttyUSB0
// to ttyUSB7, and 13 to 16 are ttyACM0 to ttyACM3. COM12 thus gives 12 - 5 = 7 as its device
// index. The numbers next to the table, 0 and 17, have no path.
void TestPortDiscovery::builtInTable_data() {
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("path");

    QTest::newRow("COM1") << 1 << "/dev/ttyS0";
    QTest::newRow("COM4") << 4 << "/dev/ttyS3";
    QTest::newRow("COM5") << 5 << "/dev/ttyUSB0";
    QTest::newRow("COM12") << 12 << "/dev/ttyUSB7";
    QTest::newRow("COM13") << 13 << "/dev/ttyACM0";
    QTest::newRow("COM16") << 16 << "/dev/ttyACM3";
    QTest::newRow("COM0") << 0 << "";
    QTest::newRow("COM17") << 17 << "";
    QTest::newRow("COM-1") << -1 << "";
}

// Only the table is read: nothing here opens a device.
void TestPortDiscovery::builtInTable() {
    QFETCH(int, port);
    QFETCH(QString, path);
    QCOMPARE(PortMap::builtIn().value(port), path);
    // Catches an entry added at a number none of the rows asks for.
    QCOMPARE(PortMap::builtIn().size(), 16);
}

void TestPortDiscovery::environmentReplacesTheWholeTable() {
    {
        PortMapGuard guard(QStringLiteral("3=/x/a"));
        QCOMPARE(PortMap::address(3), QStringLiteral("/x/a"));
        // COM1 has a built-in device, so an empty answer shows that the variable's table is not
        // merged with the built-in one.
        QCOMPARE(PortMap::address(1), QString());
        MSComm comm;
        comm.setCommPort(3);
        QCOMPARE(comm.address(), QStringLiteral("/x/a"));
    }
    {
        // Set but empty: no port at all, never the built-in devices.
        PortMapGuard guard{QString()};
        QVERIFY(PortMap::table().isEmpty());
    }
    // Neither the variable nor a settings file: the built-in table.
    const SettingsGuard noFile(QStringLiteral("/nonexistent/corvane.ini"));
    QCOMPARE(PortMap::table(), PortMap::builtIn());
}

// A map is parsed once per text, never kept past an edit: the window's next scan and the next open see
// the new map, of the file and of the variable alike.
void TestPortDiscovery::editedMapCountsAtTheNextRead() {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("corvane.ini"));
    writeFile(path, "[ports]\n1=/x/a\n");
    {
        const SettingsGuard guard(path);
        QCOMPARE(PortMap::address(1), QStringLiteral("/x/a"));
        // The path stays the same and the text changes, so a result remembered by path would still
        // say /x/a here.
        writeFile(path, "[ports]\n1=/x/b\n2=/x/c\n");
        QCOMPARE(PortMap::address(1), QStringLiteral("/x/b"));
        QCOMPARE(PortMap::table().size(), 2);
        // The group is there but its one entry has no address. That counts as a failed attempt to
        // name ports: empty table and an error, with no return to the built-in devices.
        writeFile(path, "[ports]\n1=\n");
        QVERIFY(PortMap::table().isEmpty());
        QVERIFY(PortMap::read().error);
    }
    PortMapGuard first(QStringLiteral("1=/x/a"));
    QCOMPARE(PortMap::address(1), QStringLiteral("/x/a"));
    // Two guards on one variable may overlap, because they end in reverse order: this one puts
    // back the first one's value, and the first then restores what was there before the test.
    PortMapGuard second(QStringLiteral("1=/x/d"));
    QCOMPARE(PortMap::address(1), QStringLiteral("/x/d"));
}

// A device named by its path (on the command line) is opened as it is: no COM number is made up for it,
// and the map is neither asked nor changed.
void TestPortDiscovery::portNamedByItsAddressNeedsNoNumber() {
    PtyPair pty;
    QVERIFY(pty.isValid());
    // COM3 is mapped to a path other than the pseudo-terminal's, so a lookup made by mistake for
    // the named device would give a different address.
    PortMapGuard guard(QStringLiteral("3=/x/a"));
    const Port port = Port::at(pty.slavePath());
    QVERIFY(!port.byNumber());
    QCOMPARE(port.name(), pty.slavePath());
    QCOMPARE(port.resolvedAddress(), pty.slavePath());
    QCOMPARE(Port::com(3).resolvedAddress(), QStringLiteral("/x/a"));
    QCOMPARE(Port::com(4).resolvedAddress(), QString());

    MSComm comm;
    comm.setPort(port);
    // 0 means that the port has no number. It lies outside the range 1 to 32767 that a map
    // accepts, so it cannot be mistaken for a mapped port.
    QCOMPARE(comm.CommPort(), qint16(0));
    QCOMPARE(comm.address(), pty.slavePath());
    comm.setPortOpen(true);
    comm.setOutput(QStringLiteral("ok"));
    // The bytes come out at the other end of the pseudo-terminal, which shows that the named
    // device itself was opened.
    QCOMPARE(pty.readExactly(2, 2000), QByteArray("ok"));
    comm.setPortOpen(false);
    // Compared after the port was opened and closed, so an entry added on the way would be seen.
    // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
    QCOMPARE(PortMap::table(), (PortTable{{3, "/x/a"}}));
}

void TestPortDiscovery::addressesTheFactoryCannotOpen_data() {
    QTest::addColumn<QString>("address");
    // The kind travels as an int, so the enum needs no metatype declaration.
    QTest::addColumn<int>("kind");

    QTest::newRow("nothing") << "" << int(LineAddress::Kind::None);
    QTest::newRow("blanks") << "  " << int(LineAddress::Kind::None);
    QTest::newRow("a kind of line this program does not know")
        << "telnet://lab:4001" << int(LineAddress::Kind::Unsupported);
    QTest::newRow("a network port without its port number")
        << "rfc2217://lab" << int(LineAddress::Kind::Unsupported);
}

// The factory makes no line for them, the probe says no, and the serial control refuses them whole:
// nothing is ever opened under such a name.
void TestPortDiscovery::addressesTheFactoryCannotOpen() {
    QFETCH(QString, address);
    QFETCH(int, kind);

    const LineAddress parsed = LineAddress::parse(address);
    QCOMPARE(int(parsed.kind), kind);
    QVERIFY(!LineFactory::create(parsed));
    QVERIFY(!LineFactory::canOpen(parsed));

    // The address goes into the map as written, so the rows without one give COM6 an empty entry
    // and the others give it an address that cannot be opened. The probe has to say no either way.
    PortMapGuard guard(QStringLiteral("6=") + address);
    QVERIFY(!ComPortExists(6));
    MSComm comm;
    // Addresses of kind None are tried through the number, where the map has nothing for COM6; the
    // unsupported ones are handed over directly. Both ways of choosing a port have to end in the
    // same InvalidPort failure.
    comm.setPort(kind == int(LineAddress::Kind::None) ? Port::com(6) : Port::at(address));
    const auto failure = failureOf([&] { comm.setPortOpen(true); });
    QVERIFY(failure);
    QCOMPARE(failure->number(), int(Failure::InvalidPort));
    QVERIFY(!comm.PortOpen());
}

void TestPortDiscovery::settingsFileIsWhereTheHelpSheetSays() {
    // An empty XDG_CONFIG_HOME counts like an unset one, as the XDG base directory rules say, and
    // the folder is then .config in the home directory.
    const QString config = qEnvironmentVariableIsEmpty("XDG_CONFIG_HOME")
                               ? QDir::homePath() + QStringLiteral("/.config")
                               : qEnvironmentVariable("XDG_CONFIG_HOME");
    QCOMPARE(PortMap::settingsFilePath(), config + QStringLiteral("/corvane/corvane.ini"));
    PortMap::setSettingsFilePath(QStringLiteral("/x/other.ini"));
    QCOMPARE(PortMap::settingsFilePath(), QStringLiteral("/x/other.ini"));
    // A null path takes the override away again; the destructor of SettingsGuard relies on this.
    PortMap::setSettingsFilePath(QString());
    QCOMPARE(PortMap::settingsFilePath(), config + QStringLiteral("/corvane/corvane.ini"));
}

void TestPortDiscovery::settingsFile_data() {
    QTest::addColumn<QByteArray>("ini");      // empty: no file
    QTest::addColumn<QString>("environment"); // null: unset
    QTest::addColumn<PortTable>("table");
    QTest::addColumn<int>("source");

    const int environment = int(PortMap::Source::Environment);
    const int file = int(PortMap::Source::SettingsFile);
    const int builtIn = int(PortMap::Source::BuiltIn);
    const QByteArray two =
        "[ports]\n5=/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0\n7=/x/b\n";
    const PortTable twoTable{{5, "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0"},
                             {7, "/x/b"}};

    QTest::newRow("settings file") << two << QString() << twoTable << file;
    // The result holds COM3 alone, without 5 and 7 from the file: one source supplies the whole
    // table.
    QTest::newRow("the variable wins") << two << "3=/x/a" << PortTable{{3, "/x/a"}} << environment;
    // The literal "" becomes an empty QString that is not null, so the guard leaves the variable
    // set. The QString() of the file rows is null and unsets it, and that difference decides
    // between no ports and the ports of the file.
    QTest::newRow("the variable set but empty wins") << two << "" << PortTable{} << environment;
    QTest::newRow("no file") << QByteArray() << QString() << PortMap::builtIn() << builtIn;
    // A file that keeps the window's folder and says nothing of ports leaves the built-in table in
    // force.
    QTest::newRow("the last folder only")
        << QByteArray("; kept by the window\n\n[files]\nlastFolder=/home/op/firmware\n") << QString()
        << PortMap::builtIn() << builtIn;
    // The byte order mark, the tab before the key, the blanks around the equals sign and the bare
    // CR line ends must all be accepted; one line not understood would give no ports in place of
    // the built-in table.
    QTest::newRow("the last folder only, CR line ends")
        << QByteArray("\xEF\xBB\xBF[files]\r\tlastFolder = /home/op/firmware\r") << QString()
        << PortMap::builtIn() << builtIn;
    QTest::newRow("a port entry in another group: no port, never the built-in table")
        << QByteArray("[other]\n5=/x/a\n") << QString() << PortTable{} << file;
    // Both entries fail, yet the file stays the source. What matters is that it tries to name
    // ports, not that it succeeds.
    QTest::newRow("nothing usable in [ports]: no port, never the built-in table")
        << QByteArray("[ports]\nx=/x/a\n6=\n") << QString() << PortTable{} << file;
    // An entry whose address is missing is skipped alone, and COM6 next to it survives. A line
    // that is not understood has a harsher effect and empties the whole table, as the rows of
    // settingsFileNotReadAsMeantOffersNoPort_data() show.
    QTest::newRow("an entry without address skipped, blanks trimmed")
        << QByteArray("[ports]\n 6 =  /x/c \n8=\n") << QString() << PortTable{{6, "/x/c"}} << file;
    // The comma separates entries in the variable but not in the file, where each entry has its
    // own line, so "/x/a,b" stays one address.
    QTest::newRow("a comma in the path")
        << QByteArray("[ports]\n2=/x/a,b\n") << QString() << PortTable{{2, "/x/a,b"}} << file;
    // A group may come back later in the file and may be empty without harm to the ports between.
    QTest::newRow("the last folder around it")
        << QByteArray("[files]\nlastFolder=/x\n[ports]\n2=/x/yes\n[files]\n") << QString()
        << PortTable{{2, "/x/yes"}} << file;
    // The last entry has no line end after it, so each round also checks that the end of the file
    // closes a line.
    for (const char *end : {"\r", "\r\n", "\n"}) {
        const QByteArray lineEnd(end);
        QTest::addRow("lines ended by %s", lineEnd == "\r"   ? "CR"
                                           : lineEnd == "\n" ? "LF"
                                                             : "CR LF")
            << "[ports]" + lineEnd + "5=/x/a" + lineEnd + "7=/x/b" << QString()
            << PortTable{{5, "/x/a"}, {7, "/x/b"}} << file;
    }
    // The "\n\r" in the middle is no usual line end; it may leave at most an empty line between
    // the two entries.
    QTest::newRow("line ends mixed") << QByteArray("; lab 3\r\n[ports]\r5=/x/a\n\r7=/x/b\r\n") << QString()
                                     << PortTable{{5, "/x/a"}, {7, "/x/b"}} << file;
}

void TestPortDiscovery::settingsFile() {
    QFETCH(QByteArray, ini);
    QFETCH(QString, environment);
    QFETCH(PortTable, table);
    QFETCH(int, source);

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("corvane.ini"));
    // An empty text here means that no file is written, so this test cannot express a file of no
    // bytes. The empty seed in mapIsNeverGuessed() covers that shape.
    if (!ini.isEmpty())
        writeFile(path, ini);
    const SettingsGuard guard(path, environment);

    QCOMPARE(PortMap::table(), table);
    // Asks for each number by itself as well, so the single lookup and the whole table must agree.
    for (auto it = table.cbegin(); it != table.cend(); ++it)
        QCOMPARE(PortMap::address(it.key()), it.value());
    const PortMap::Origin origin = PortMap::origin();
    QCOMPARE(int(origin.source), source);
    // The origin names the place to look: the variable's name, the file's path, or nothing for the
    // built-in table, which stands nowhere the user could edit.
    const QString where = source == int(PortMap::Source::Environment)    ? QStringLiteral("CORVANE_PORT_MAP")
                          : source == int(PortMap::Source::SettingsFile) ? path
                                                                         : QString();
    QCOMPARE(origin.where, where);
}

// A settings file that tries to name ports and fails is never taken for no settings file: no port is
// offered, and the error says where.
void TestPortDiscovery::settingsFileNotReadAsMeantOffersNoPort_data() {
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<int>("line");
    QTest::addColumn<QString>("what");

    QTest::newRow("[Ports]") << QByteArray("; lab 3\n[Ports]\n5=/x/a\n") << 2
                             << "the group is written \"[Ports]\"; only \"[ports]\" is read";
    QTest::newRow("COM5= keys") << QByteArray("[ports]\nCOM5=/x/a\n") << 2
                                << "\"COM5=\" is not understood: write the number alone, as in \"5=\"";
    QTest::newRow("junk, then entries outside the group")
        << QByteArray("this is my port list\n5=/x/a\n") << 1 << "\"this is my port list\" is not understood";
    QTest::newRow("an empty group") << QByteArray("[ports]\n\n") << 0 << "its [ports] group names no port";
    // Any line that is not understood, wherever it is: no port at all, also beside good entries.
    const QString notText =
        QStringLiteral("the line is not understood: it holds the character U+%1, which is not text");
    // COM5 is lost here although its line is good. In the variable the same mistake would drop the
    // bad entry alone and leave a warning.
    QTest::newRow("an entry not understood beside a good one")
        << QByteArray("[ports]\n5=/x/a\nport7=/x/b\n") << 3
        << "\"port7\" is not understood: an entry is a COM number, \"=\" and an address";
    QTest::newRow("COM 7=") << QByteArray("[ports]\nCOM 7=/x/a\n") << 2
                            << "\"COM 7\" is not understood: an entry is a COM number, \"=\" and an address";
    QTest::newRow("NEL between the lines") << QByteArray("[ports]\xC2\x85"
                                                         "5=/x/a\n")
                                           << 1 << notText.arg("0085");
    // The text is one line that starts like a comment. Passing over it as such would leave a file
    // that names no port and so bring in the built-in table, which is why the separator counts as
    // an error even there.
    QTest::newRow("U+2028 between the lines, after a comment")
        << QByteArray("; lab 3\xE2\x80\xA8[ports]\xE2\x80\xA8"
                      "5=/x/a\n")
        << 1 << notText.arg("2028");
    QTest::newRow("vertical tab") << QByteArray("[ports]\v5=/x/a\n") << 1 << notText.arg("000B");
    QTest::newRow("form feed") << QByteArray("\f\n[ports]\n5=/x/a\n") << 1 << notText.arg("000C");
    QTest::newRow("not UTF-8") << QByteArray("[ports]\n5=/x/\xFF\n") << 2
                               << "the line is not understood: it is not UTF-8 text";
    // A group header has to stand alone on its line. With the entry behind it no group is opened,
    // so the message says that the text is in no group.
    QTest::newRow("a group and an entry on one line")
        << QByteArray("[ports] 5=/x/a\n") << 1 << "\"[ports] 5=/x/a\" is not understood: it is in no group";
    QTest::newRow("an entry outside any group")
        << QByteArray("; lab 3\n5=/x/a\n") << 2
        << "\"5=\" looks like a port entry, but it is not in the [ports] group";
    // The full-width digit is not taken for a COM number, so the message differs from the one for
    // "5=" outside the group.
    QTest::newRow("a full-width digit outside any group")
        << QByteArray("\xEF\xBC\x95=/x/a\n") << 1 << "\"\uFF15=/x/a\" is not understood: it is in no group";
    QTest::newRow("a group this program does not read")
        << QByteArray("[window]\nwidth=3\n") << 1 << "\"[window]\" is not a group this program reads";
    // Keys are compared with their case, so "lastfolder" is not "lastFolder". A slip in a group
    // that has nothing to do with ports still leaves the program without any.
    QTest::newRow("a key the [files] group does not have")
        << QByteArray("[files]\nlastfolder=/x\n") << 2
        << "\"lastfolder=\" is not a setting of the [files] group";
    QTest::newRow("a key the [record] group does not have")
        << QByteArray("[ports]\n5=/x/a\n[record]\ntags=site=Lab 2\ntag=bench=4\n") << 5
        << "\"tag=\" is not a setting of the [record] group";
}

void TestPortDiscovery::settingsFileNotReadAsMeantOffersNoPort() {
    QFETCH(QByteArray, ini);
    QFETCH(int, line);
    QFETCH(QString, what);

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("corvane.ini"));
    writeFile(path, ini);
    const SettingsGuard guard(path);
    const PortMap::Map map = PortMap::read();
    QVERIFY(map.table.isEmpty());
    QVERIFY(map.error);
    QCOMPARE(map.error->where, path);
    QCOMPARE(map.error->line, line);
    QCOMPARE(map.error->what, what);
    QVERIFY(PortMap::table().isEmpty());
    // The built-in table has a device for COM5, so on a machine with that adapter a fallback would
    // show here; the empty table checked above shows it on the others.
    QVERIFY(!ComPortExists(5));
}

// A pipe would hold the program until someone writes to it; a huge file would fill its memory.
void TestPortDiscovery::settingsFileThatIsNoPlainFileIsNotRead() {
    QTemporaryDir dir;
    const QString fifo = dir.filePath(QStringLiteral("fifo.ini"));
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString big = dir.filePath(QStringLiteral("big.ini"));
    {
        QFile file(big);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("[ports]\n5=/x/a\n");
        // The file begins with a good entry and is then stretched to 2 MiB, so its size alone has
        // to decide, before the content can.
        QVERIFY(file.resize(2 * 1024 * 1024));
    }
    for (const auto &[path, what] :
         {std::pair{fifo, QStringLiteral("it is not a regular file, so it is not read")},
          std::pair{big, QStringLiteral("it is larger than 1 MB, so it is not read")}}) {
        const SettingsGuard guard(path);
        // Opening a pipe for reading normally waits for a writer, and this one has none. The time
        // is therefore part of the result, beside the message.
        QElapsedTimer clock;
        clock.start();
        const PortMap::Map map = PortMap::read();
        QVERIFY(clock.elapsed() < 1000);
        QVERIFY(map.table.isEmpty());
        QVERIFY(map.error);
        QCOMPARE(map.error->what, what);
    }
}

// Whatever the file or the variable holds, the map is never guessed: the built-in table only for the
// shapes that allow it, and no port at an address that was not written there. Seeded.
void TestPortDiscovery::mapIsNeverGuessed() {
    // Four of the eight seeds name ports and four do not, so the changes start on both sides of
    // the border between a map of the file's own and the built-in table.
    const QByteArray seeds[] = {
        "[ports]\n5=/x/a\n7=/x/b\n",
        "; lab 3\r\n[files]\r\nlastFolder=/home/op/fw\r\n\r\n[ports]\r\n1=/x/c\r\n",
        "[files]\nlastFolder=/home/op/fw\n",
        "[record]\ntags=site=Lab 2\ntags=bench=4\npath=/srv/lab/corvane/uploads.jsonl\n",
        "[ports]\n5=/x/a\n[record]\r\ntags = wo=4471\r\n[files]\nlastFolder=/x\n",
        "# nothing\n\n",
        "[ports]\r2=rfc2217://lab:4001\r3=\"/x/d\"\r",
        "",
    };
    const QByteArray given = qgetenv("CORVANE_MAP_SEED");
    // The same seed gives the same cases again. CORVANE_MAP_SEED replaces the default to repeat a
    // reported run; text that is no number becomes seed 0.
    const quint32 seed = given.isEmpty() ? 20240603u : given.toUInt();
    QRandomGenerator random(seed);
    int builtIn = 0;
    int withPorts = 0;
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("corvane.ini"));
    for (int n = 0; n < 4000; ++n) {
        const QByteArray bytes = mutated(seeds[random.bounded(int(std::size(seeds)))], random);
        // A failure prints the seed, the case and the bytes in hex, since the text may hold
        // control characters or invalid UTF-8.
        const QString what = QStringLiteral("seed %1, case %2: %3")
                                 .arg(seed)
                                 .arg(n)
                                 .arg(QString::fromLatin1(bytes.toHex(' ')));
        // The bytes go straight to the parser; the path is handed over so that an error can name
        // it as its place.
        const PortMap::Map map = PortMap::parseSettings(bytes, path);
        // No port and no error together is the one outcome that lets read() use the built-in
        // table. It is compared for equality with the oracle, so allowing the table wrongly and
        // refusing it wrongly both fail.
        const bool noPortsNoError = map.table.isEmpty() && !map.error;
        QVERIFY2(noPortsNoError == Oracles::allowsBuiltInTable(bytes), qPrintable(what));
        if (map.error)
            QVERIFY2(map.table.isEmpty() && map.error->where == path, qPrintable(what));
        // Each address has to occur in the file's own bytes, so one that was altered, or joined
        // from separate parts, is caught.
        for (const QString &address : map.table)
            QVERIFY2(!address.isEmpty() && bytes.contains(address.toUtf8()), qPrintable(what));
        builtIn += noPortsNoError;
        withPorts += !map.table.isEmpty();
        // Read as the program reads it, now and then: the built-in table exactly when allowed.
        if (n % 20 == 0) {
            // One case in twenty, 200 of the 4000, also goes through the disk.
            writeFile(path, bytes);
            const SettingsGuard guard(path);
            const PortMap::Map read = PortMap::read();
            QVERIFY2((read.origin.source == PortMap::Source::BuiltIn) == noPortsNoError, qPrintable(what));
            // After an error map.table is empty, so this also checks that a faulty file gives no
            // ports when it is read from disk.
            QVERIFY2(read.table == (noPortsNoError ? PortMap::builtIn() : map.table), qPrintable(what));
        }
    }
    // The variable never gives the built-in table, set to anything at all.
    int variablePorts = 0;
    for (int n = 0; n < 1000; ++n) {
        // An environment variable holds no NUL.
        const QByteArray bytes =
            mutated(random.bounded(2) ? QByteArray("3=/x/a,7=/x/b") : QByteArray(), random)
                .replace('\0', ' ');
        // The starting value may be a null QByteArray, whose decoding is a null QString, and the
        // guard would then unset the variable. The literal keeps it set but empty.
        const QString value = bytes.isEmpty() ? QStringLiteral("") : QString::fromUtf8(bytes);
        const QString what = QStringLiteral("seed %1, value %2: %3")
                                 .arg(seed)
                                 .arg(n)
                                 .arg(QString::fromLatin1(bytes.toHex(' ')));
        // No settings file exists under this path, so a variable passed over by mistake would show
        // up as the built-in source.
        const SettingsGuard guard(QStringLiteral("/nonexistent/corvane.ini"), value);
        // As the program gets it: the environment's decoding drops a leading byte order mark.
        const QString seen = qEnvironmentVariable("CORVANE_PORT_MAP");
        const PortMap::Map map = PortMap::read();
        QVERIFY2(map.origin.source == PortMap::Source::Environment, qPrintable(what));
        // Compared with the decoded text and not with the bytes, because invalid UTF-8 turns into
        // replacement characters and the addresses carry those.
        for (const QString &address : map.table)
            QVERIFY2(!address.isEmpty() && value.contains(address), qPrintable(what));
        // Blank text may give no port without a word; any other text that yields none has to be
        // reported as an error.
        if (map.table.isEmpty() && !seen.trimmed().isEmpty())
            QVERIFY2(map.error, qPrintable(what));
        variablePorts += !map.table.isEmpty();
    }
    qInfo("seed %u: 4000 files, %d allow the built-in table, %d name ports; 1000 values, %d name ports", seed,
          builtIn, withPorts, variablePorts);
    // Without enough cases of each outcome the checks above could pass while testing little, for
    // instance if nearly all changed texts ended in an error. A change to the seeds or to
    // mutated() has to keep the three counts above 100.
    QVERIFY(builtIn > 100 && withPorts > 100 && variablePorts > 100);
}

// An adapter named by its /dev/serial/by-id link keeps its COM number whatever device it gets today.
void TestPortDiscovery::byIdLinkFromTheSettingsFileIsAPort() {
    PtyPair pty;
    QVERIFY(pty.isValid());
    QTemporaryDir dir;
    QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("by-id")));
    const QString link = dir.filePath(QStringLiteral("by-id/usb-Fake_Adapter_0001-if00-port0"));
    // The link points to the pseudo-terminal as a link in /dev/serial/by-id points to an adapter,
    // so both the probe and the opening have to follow it.
    QVERIFY(QFile::link(pty.slavePath(), link));
    const QString ini = dir.filePath(QStringLiteral("corvane.ini"));
    writeFile(ini, "[ports]\n4=" + link.toLocal8Bit() + "\n");
    const SettingsGuard guard(ini);

    QVERIFY(ComPortExists(4));
    // The file replaces the built-in table, so COM5 does not exist here even if the machine has a
    // device at its built-in path.
    QVERIFY(!ComPortExists(5));
    MSComm comm;
    comm.setCommPort(4);
    comm.setPortOpen(true);
    comm.setOutput(QStringLiteral("ok"));
    QCOMPARE(pty.readExactly(2, 2000), QByteArray("ok"));
    comm.setPortOpen(false);
}

void TestPortDiscovery::portText_data() {
    QTest::addColumn<QStringList>("known"); // name, description, manufacturer, serial number
    QTest::addColumn<QString>("text");

    const QString dot = QStringLiteral(" \u00B7 ");
    // The manufacturer is left out when there is a description; it steps in only where that is
    // missing, as in the row for ttyACM0.
    QTest::newRow("everything") << QStringList{"ttyUSB0", "FT232R USB UART", "FTDI", "A50285BI"}
                                << "ttyUSB0" + dot + "FT232R USB UART" + dot + "S/N A50285BI";
    QTest::newRow("no serial number") << QStringList{"ttyUSB1", "USB-Serial Controller", "Prolific", ""}
                                      << "ttyUSB1" + dot + "USB-Serial Controller";
    // The serial number is a single blank and counts as none, so no "S/N" part appears.
    QTest::newRow("manufacturer only") << QStringList{"ttyACM0", "", "Acme", " "} << "ttyACM0" + dot + "Acme";
    QTest::newRow("nothing known") << QStringList{"ttyS0", "", "", ""} << "ttyS0";
}

void TestPortDiscovery::portText() {
    QFETCH(QStringList, known);
    QFETCH(QString, text);
    QCOMPARE(PortInfo::text(known[0], known[1], known[2], known[3]), text);
}

// A pseudo-terminal has no description: its name alone, also when reached through a link.
void TestPortDiscovery::describesTheDeviceALinkPointsTo() {
    PtyPair pty;
    QTemporaryDir dir;
    const QString link = dir.filePath(QStringLiteral("usb-Fake_Adapter-if00-port0"));
    QVERIFY(QFile::link(pty.slavePath(), link));
    // Cuts the leading "/dev/", so "/dev/pts/9" gives "pts/9". The folder stays in the name, and
    // the link has to give this same name and not its own.
    const QString name = pty.slavePath().mid(int(qstrlen("/dev/")));
    const PortInfo info;
    QCOMPARE(info.describe(pty.slavePath()), name);
    QCOMPARE(info.describe(link), name);
    // A path that leads to no device comes back whole, so the operator still sees what was written
    // in the map.
    QCOMPARE(info.describe(QStringLiteral("/nonexistent/corvane-port")),
             QStringLiteral("/nonexistent/corvane-port"));
}

// An adapter is looked up by itself: its terminal in sysfs, up to the USB device that names it. A
// built-in port, whose device is no USB device, and a terminal sysfs does not know have their names only.
void TestPortDiscovery::looksUpAnAdapterInSysfsByItself() {
    QTemporaryDir sys;
    const QDir root(sys.path());
    // Copies the layout of Linux sysfs: 1-1 is the USB device and 1-1:1.0 below it is its
    // interface, which holds the terminal. The texts lie in 1-1, so the lookup has to climb two
    // levels from ttyUSB0 to reach them.
    const QString usb = QStringLiteral("devices/pci0000:00/usb1/1-1");
    QVERIFY(root.mkpath(usb + QStringLiteral("/1-1:1.0/ttyUSB0")));
    QVERIFY(root.mkpath(QStringLiteral("devices/platform/serial8250/tty/ttyS0")));
    QVERIFY(root.mkpath(QStringLiteral("class/tty/ttyUSB0")));
    QVERIFY(root.mkpath(QStringLiteral("class/tty/ttyS0")));
    const auto put = [&](const QString &name, const QByteArray &text) {
        QFile file(root.filePath(usb + QLatin1Char('/') + name));
        return file.open(QIODevice::WriteOnly) && file.write(text) == text.size();
    };
    // The values end with a newline, as sysfs supplies them, and the expected texts have none, so
    // the reader has to trim.
    QVERIFY(put(QStringLiteral("idVendor"), "0403\n") && put(QStringLiteral("manufacturer"), "FTDI\n") &&
            put(QStringLiteral("product"), "FT232R USB UART\n") &&
            put(QStringLiteral("serial"), "A50285BI\n"));
    QVERIFY(QFile::link(root.filePath(usb + QStringLiteral("/1-1:1.0/ttyUSB0")),
                        root.filePath(QStringLiteral("class/tty/ttyUSB0/device"))));
    // ttyS0 has a device link too, but no folder above it holds an idVendor. ttyUSB7 further down
    // has no entry in the tree at all; both must end with the bare name.
    QVERIFY(QFile::link(root.filePath(QStringLiteral("devices/platform/serial8250/tty/ttyS0")),
                        root.filePath(QStringLiteral("class/tty/ttyS0/device"))));

    const PortInfo info(sys.path());
    const QString dot = QStringLiteral(" \u00B7 ");
    QCOMPARE(info.describe(QStringLiteral("/dev/ttyUSB0")), QStringLiteral("ttyUSB0") + dot +
                                                                QStringLiteral("FT232R USB UART") + dot +
                                                                QStringLiteral("S/N A50285BI"));
    // describe() does not show the manufacturer beside a description, so it is checked through
    // details().
    const PortInfo::Details details = info.details(QStringLiteral("/dev/ttyUSB0"));
    QCOMPARE(details.manufacturer, QStringLiteral("FTDI"));
    QCOMPARE(info.describe(QStringLiteral("/dev/ttyS0")), QStringLiteral("ttyS0"));
    QCOMPARE(info.describe(QStringLiteral("/dev/ttyUSB7")), QStringLiteral("ttyUSB7"));
}

void TestPortDiscovery::probe_data() {
    QTest::addColumn<QString>("map");
    QTest::addColumn<int>("port");
    // The access check answers this errno for the mapped device (0: the system's own check).
    QTest::addColumn<int>("access");
    QTest::addColumn<DeviceProbe>("expected");

    const auto opens = DeviceProbe::Opens;
    const auto absent = DeviceProbe::Absent;
    const auto refused = DeviceProbe::Refused;
    // %pty and %file are filled in by probe(), because those paths are known only while the test
    // runs.
    QTest::newRow("pty") << "7=%pty" << 7 << 0 << opens;
    QTest::newRow("missing path") << "7=/nonexistent/corvane-tty" << 7 << 0 << absent;
    QTest::newRow("unmapped number") << "7=%pty" << 8 << 0 << absent;
    QTest::newRow("COM0 unmapped") << "7=%pty" << 0 << 0 << absent;
    QTest::newRow("negative number") << "7=%pty" << -3 << 0 << absent;
    // /dev/null can be opened but is no terminal, so being able to open a path is not enough for a
    // port.
    QTest::newRow("not a terminal") << "7=/dev/null" << 7 << 0 << absent;
    QTest::newRow("regular file") << "7=%file" << 7 << 0 << absent;
    QTest::newRow("pty, no permission") << "7=%pty" << 7 << EACCES << refused;
    QTest::newRow("pty, not permitted") << "7=%pty" << 7 << EPERM << refused;
    // The same file is Absent when access is granted. A refusal therefore comes before the
    // question whether the path is a terminal.
    QTest::newRow("plain file, no permission") << "7=%file" << 7 << EACCES << refused;
    // Of the three errors tried, EACCES and EPERM mean refused; ENOENT means that the device is
    // gone.
    QTest::newRow("pty, gone meanwhile") << "7=%pty" << 7 << ENOENT << absent;
    // A device server's port is offered as mapped; no access check applies to an address.
    QTest::newRow("network port") << "7=tcp://127.0.0.1:9" << 7 << EACCES << opens;
}

void TestPortDiscovery::probe() {
    QFETCH(QString, map);
    QFETCH(int, port);
    QFETCH(int, access);
    QFETCH(DeviceProbe, expected);

    PtyPair pty;
    QTemporaryFile file;
    QVERIFY(file.open());
    PortMapGuard guard(QString(map)
                           .replace(QLatin1String("%pty"), pty.slavePath())
                           .replace(QLatin1String("%file"), file.fileName()));
    if (access != 0)
        DeviceAccess::setCheck([access](const QString &) { return access; });
    // A failed QCOMPARE returns from the function at once, so the check is taken away by a scope
    // guard and not by a last line. Otherwise it would stay in force for the tests that follow.
    const auto restore = qScopeGuard([] { DeviceAccess::setCheck({}); });

    // Counted after the pseudo-terminal and the file are open, so a difference can come from the
    // probe alone.
    const int fdsBefore = openFdCount();
    QCOMPARE(probeComPort(qint16(port)), expected);
    QCOMPARE(ComPortExists(qint16(port)), expected == DeviceProbe::Opens);
    QCOMPARE(openFdCount(), fdsBefore);
    // Probing again must give the same answer, which shows that the first probe left the device as
    // it was.
    QCOMPARE(probeComPort(qint16(port)), expected);
    QCOMPARE(openFdCount(), fdsBefore);
}

// The system's own check, without the seam: a device whose mode shuts this user out. Root opens it
// anyway, so this runs only for another user (CI covers the refusal through the seam above and through
// corvane ports run as nobody in tst_cli).
void TestPortDiscovery::deviceShutOutIsRefusedNotAbsent() {
    if (::geteuid() == 0)
        QSKIP("root opens a device whatever its mode");
    PtyPair pty;
    PortMapGuard guard(QStringLiteral("4=") + pty.slavePath());
    // Mode 0 shuts out the owner too, and the test's user would otherwise open the pseudo-terminal
    // without trouble.
    QVERIFY(::chmod(QFile::encodeName(pty.slavePath()).constData(), 0) == 0);
    QCOMPARE(probeComPort(4), DeviceProbe::Refused);
    QVERIFY(!ComPortExists(4));
}

// What the operator is told: the ports that are there, the group, and the command with the user's name.
void TestPortDiscovery::refusedAdviceNamesDevicesGroupAndCommand() {
    PtyPair pty;
    const QString user = DeviceAccess::userName();
    QVERIFY(!user.isEmpty());
    // A pseudo-terminal's group may only write to it: no group to join, so the serial group is Debian's.
    QCOMPARE(DeviceAccess::serialGroup(pty.slavePath()), QStringLiteral("dialout"));
    QCOMPARE(DeviceAccess::serialGroup(QStringLiteral("/nonexistent/corvane-tty")),
             QStringLiteral("dialout"));
    // A device of a group that may read and write it (uucp, as on Arch) names that group.
    QTemporaryFile device;
    QVERIFY(device.open());
    const group *uucp = ::getgrnam("uucp");
    // uid_t(-1) leaves the owner as it is. Giving a file to a group takes root or membership in
    // that group, so where the call fails, or the system has no such group, this part is passed
    // over.
    if (uucp && ::chown(QFile::encodeName(device.fileName()).constData(), uid_t(-1), uucp->gr_gid) == 0) {
        QVERIFY(::chmod(QFile::encodeName(device.fileName()).constData(), 0660) == 0);
        QCOMPARE(DeviceAccess::serialGroup(device.fileName()), QStringLiteral("uucp"));
        // 0620 lets the group write but not read, which is too little for a serial port, so the
        // answer goes back to dialout.
        QVERIFY(::chmod(QFile::encodeName(device.fileName()).constData(), 0620) == 0);
        QCOMPARE(DeviceAccess::serialGroup(device.fileName()), QStringLiteral("dialout"));
    }
    // Written with 5 first, but a QMap runs through its keys in order, so the advice lists COM2
    // before COM5.
    const QMap<int, QString> ports{{5, QStringLiteral("/nonexistent/usb0")}, {2, pty.slavePath()}};
    QCOMPARE(
        DeviceAccess::refusedAdvice(ports, QStringLiteral("\n")),
        QStringLiteral("Serial ports were found, but the user %1 may not open them: COM2 (%2), COM5 "
                       "(/nonexistent/usb0).\n\nThe user %1 is not in the serial group dialout. To fix it: "
                       "sudo usermod -aG dialout %1, then log out and log in again.")
            .arg(user, pty.slavePath()));
}

void TestPortDiscovery::portIsFreeRightAfterAProbe() {
    MappedPty line(5);
    QVERIFY(ComPortExists(5));
    MSComm comm;
    comm.setCommPort(5);
    // A probe that still held the device open or locked could make this opening fail, so it
    // follows the probe directly.
    comm.setPortOpen(true);
    comm.setOutput(QStringLiteral("hi"));
    QCOMPARE(line.pty.readExactly(2, 2000), QByteArray("hi"));
    comm.setPortOpen(false);
    QVERIFY(ComPortExists(5));
}

// A process without a controlling terminal probes the port; it must still have none afterwards.
void TestPortDiscovery::probeNeverBecomesControllingTerminal() {
    MappedPty line(2);
    // The child must not use the Qt Test macros, as it shares the parent's test run; it reports
    // through its exit code and leaves by _exit(), which skips the cleanup that belongs to the
    // parent.
    const pid_t child = ::fork();
    QVERIFY(child >= 0);
    if (child == 0) {
        ::setsid();
        // After setsid() the child leads a session without a terminal. On Linux such a process
        // gains the first terminal it opens without O_NOCTTY, so a careless probe would show here.
        const bool exists = ComPortExists(2);
        // /dev/tty opens only for a process that has a controlling terminal, so a valid descriptor
        // means that the probe acquired one. Exit code 2 stands for a port not found, 3 for a
        // terminal gained and 0 for success.
        const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY);
        ::_exit(!exists ? 2 : tty >= 0 ? 3 : 0);
    }
    int status = 0;
    QCOMPARE(::waitpid(child, &status, 0), child);
    // WEXITSTATUS has a meaning only after a normal exit, so a child ended by a signal has to be
    // ruled out first.
    QVERIFY(WIFEXITED(status));
    QCOMPARE(WEXITSTATUS(status), 0);
}

// Nothing here draws, so an application without a GUI is enough and the tests run without a
// display.
QTEST_GUILESS_MAIN(TestPortDiscovery)
#include "tst_portdiscovery.moc"
