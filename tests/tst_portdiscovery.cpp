#include "comportexists.h"
#include "linechecks.h"
#include "mscomm.h"
#include "portmap.h"

#include <QTemporaryFile>
#include <QTest>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

using PortTable = QMap<int, QString>;

class TestPortDiscovery : public QObject {
    Q_OBJECT

private slots:
    void parseMap_data();
    void parseMap();
    void builtInTable_data();
    void builtInTable();
    void environmentReplacesTheWholeTable();
    void probe_data();
    void probe();
    void portIsFreeRightAfterAProbe();
    void probeNeverBecomesControllingTerminal();
};

void TestPortDiscovery::parseMap_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<PortTable>("table");

    QTest::newRow("two entries") << "3=/a,7=/b" << PortTable{{3, "/a"}, {7, "/b"}};
    QTest::newRow("empty") << "" << PortTable{};
    QTest::newRow("blanks around everything") << " 3 = /a ,  7=/b " << PortTable{{3, "/a"}, {7, "/b"}};
    QTest::newRow("empty entries skipped") << ",3=/a,,7=/b," << PortTable{{3, "/a"}, {7, "/b"}};
    QTest::newRow("number not a number") << "x=/a,7=/b" << PortTable{{7, "/b"}};
    QTest::newRow("number missing") << "=/a,7=/b" << PortTable{{7, "/b"}};
    QTest::newRow("path missing") << "3=,7=/b" << PortTable{{7, "/b"}};
    QTest::newRow("no equals sign") << "3,7=/b" << PortTable{{7, "/b"}};
    QTest::newRow("later entry wins") << "3=/a,3=/b" << PortTable{{3, "/b"}};
    QTest::newRow("equals sign inside the path") << "3=/a=b" << PortTable{{3, "/a=b"}};
    QTest::newRow("two-digit number") << "16=/dev/pts/9" << PortTable{{16, "/dev/pts/9"}};
}

void TestPortDiscovery::parseMap() {
    QFETCH(QString, text);
    QFETCH(PortTable, table);
    QCOMPARE(PortMap::parse(text), table);
}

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
    QCOMPARE(PortMap::builtIn().size(), 16);
}

void TestPortDiscovery::environmentReplacesTheWholeTable() {
    {
        PortMapGuard guard(QStringLiteral("3=/x/a"));
        QCOMPARE(PortMap::devicePath(3), QStringLiteral("/x/a"));
        QCOMPARE(PortMap::devicePath(1), QString());
        MSComm comm;
        comm.setCommPort(3);
        QCOMPARE(comm.devicePath(), QStringLiteral("/x/a"));
    }
    {
        // Set but empty: no port at all, never the built-in devices.
        PortMapGuard guard{QString()};
        QVERIFY(PortMap::table().isEmpty());
    }
    PortMapGuard guard{QString()};
    qunsetenv("CORVANE_PORT_MAP");
    QCOMPARE(PortMap::table(), PortMap::builtIn());
}

void TestPortDiscovery::probe_data() {
    QTest::addColumn<QString>("map");
    QTest::addColumn<int>("port");
    QTest::addColumn<bool>("exists");

    QTest::newRow("pty") << "7=%pty" << 7 << true;
    QTest::newRow("missing path") << "7=/nonexistent/corvane-tty" << 7 << false;
    QTest::newRow("unmapped number") << "7=%pty" << 8 << false;
    QTest::newRow("COM0 unmapped") << "7=%pty" << 0 << false;
    QTest::newRow("negative number") << "7=%pty" << -3 << false;
    QTest::newRow("not a terminal") << "7=/dev/null" << 7 << false;
    QTest::newRow("regular file") << "7=%file" << 7 << false;
}

void TestPortDiscovery::probe() {
    QFETCH(QString, map);
    QFETCH(int, port);
    QFETCH(bool, exists);

    PtyPair pty;
    QTemporaryFile file;
    QVERIFY(file.open());
    PortMapGuard guard(QString(map)
                           .replace(QLatin1String("%pty"), pty.slavePath())
                           .replace(QLatin1String("%file"), file.fileName()));

    const int fdsBefore = openFdCount();
    QCOMPARE(ComPortExists(qint16(port)), exists);
    QCOMPARE(openFdCount(), fdsBefore);
    QCOMPARE(ComPortExists(qint16(port)), exists);
    QCOMPARE(openFdCount(), fdsBefore);
}

void TestPortDiscovery::portIsFreeRightAfterAProbe() {
    MappedPty line(5);
    QVERIFY(ComPortExists(5));
    MSComm comm;
    comm.setCommPort(5);
    comm.setPortOpen(true);
    comm.setOutput(QStringLiteral("hi"));
    QCOMPARE(line.pty.readExactly(2, 2000), QByteArray("hi"));
    comm.setPortOpen(false);
    QVERIFY(ComPortExists(5));
}

// A process without a controlling terminal probes the port; it must still have none afterwards.
void TestPortDiscovery::probeNeverBecomesControllingTerminal() {
    MappedPty line(2);
    const pid_t child = ::fork();
    QVERIFY(child >= 0);
    if (child == 0) {
        ::setsid();
        const bool exists = ComPortExists(2);
        const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY);
        ::_exit(!exists ? 2 : tty >= 0 ? 3 : 0);
    }
    int status = 0;
    QCOMPARE(::waitpid(child, &status, 0), child);
    QVERIFY(WIFEXITED(status));
    QCOMPARE(WEXITSTATUS(status), 0);
}

QTEST_GUILESS_MAIN(TestPortDiscovery)
#include "tst_portdiscovery.moc"
