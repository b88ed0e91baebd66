// Whole uploads at real timings: the real serial control on a pseudo-terminal, the virtual instrument
// (a process of its own) at the other end, the waits measured where the instrument reads them.

#include "commandframes.h"
#include "hexdownload.h"
#include "hexgen.h"
#include "instrumentprocess.h"
#include "mscomm.h"
#include "ptypair.h"
#include "timerhost.h"

#include <QTemporaryDir>
#include <QtTest>

namespace {

// Generous enough for a loaded machine or a sanitizer build; a wait twice too long still fails.
constexpr qint64 WaitSlackMs = 1000;

QByteArray frame(char command) {
    return QByteArray("\x02") + command + "0\x04";
}

QList<QByteArray> records(int dataRecords) {
    QList<QByteArray> list;
    for (int i = 0; i < dataRecords; ++i) {
        QByteArray data(16, Qt::Uninitialized);
        for (int j = 0; j < data.size(); ++j)
            data[j] = char((i * 31 + j * 7) & 0xFF);
        list << HexGen::dataRecord(quint16(i * 16), data);
    }
    list << HexGen::endOfFileRecord();
    return list;
}

// Changes the last digit of the record's checksum to the next hex digit.
QByteArray withBadChecksum(QByteArray record) {
    const char last = record.back();
    record.back() = last == '9' ? 'A' : last == 'F' ? '0' : char(last + 1);
    return record;
}

} // namespace

class TestUploadE2E : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void upload_data();
    void upload();
};

void TestUploadE2E::initTestCase() {
    QVERIFY2(!InstrumentProcess::program().isEmpty(),
             qPrintable(QStringLiteral("CORVANE_INSTRUMENT does not name the built instrument: ") +
                        qEnvironmentVariable("CORVANE_INSTRUMENT")));
}

void TestUploadE2E::upload_data() {
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QString>("instrumentSays");

    const QList<QByteArray> sound = records(20);
    QTest::newRow("CR LF, sound") << sound.join("\r\n") + "\r\n"
                                  << sound.join() << QStringLiteral("Upload Complete")
                                  << QStringLiteral("hex ok 21 records\n");
    QTest::newRow("CR only, sound") << sound.join('\r') + '\r' << sound.join()
                                    << QStringLiteral("Upload Complete")
                                    << QStringLiteral("hex ok 21 records\n");
    QList<QByteArray> corrupted = sound;
    corrupted[2] = withBadChecksum(corrupted[2]);
    QTest::newRow("checksum digit changed") << corrupted.join("\r\n") + "\r\n"
                                            << corrupted.join() << QStringLiteral("Upload Error")
                                            << QStringLiteral("hex bad: record 3: checksum");
}

void TestUploadE2E::upload() {
    QFETCH(QByteArray, file);
    QFETCH(QByteArray, sent);
    QFETCH(QString, caption);
    QFETCH(QString, instrumentSays);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString hexPath = dir.filePath(QStringLiteral("firmware.hex"));
    {
        QFile out(hexPath);
        QVERIFY(out.open(QIODevice::WriteOnly));
        QCOMPARE(out.write(file), file.size());
    }
    InstrumentProcess instrument(dir.path());
    QVERIFY2(instrument.start({}), qPrintable(instrument.output()));
    const PortMapGuard map(QStringLiteral("1=") + instrument.link);

    MSComm comm;
    ReplyState replies;
    QObject::connect(&comm, &MSComm::OnComm, [&] { MSComm1_OnComm(comm, replies); });
    TimerHost host;
    HexDownload download(host, comm, replies);
    host.onTimer1 = [&] { download.Timer1_Timer(); };
    host.scripted.files = {hexPath};

    // The program's own check finds the changed digit too; the operator sends the file anyway, so the
    // instrument's check is the one that answers.
    host.scripted.onBox = [&](int index) {
        if (host.scripted.boxes[index].caption == QLatin1String("File Check"))
            host.scripted.answers = {Dialogs::vbYes};
    };
    download.DownloadHexFile(1);
    QTRY_VERIFY_WITH_TIMEOUT(!download.isRunning(), 30000);
    QCOMPARE(host.scripted.boxes.constLast().caption, caption);
    QVERIFY(!comm.PortOpen());
    QVERIFY(host.cmdLoadVisible);

    // The instrument leaves once the port is closed.
    QCOMPARE(instrument.waitForExit(15000), 0);
    const QString said = instrument.output();
    QVERIFY2(said.contains(QLatin1String("settings 9600,N,8,1\n")), qPrintable(said));
    QVERIFY2(said.contains(instrumentSays), qPrintable(said));

    QCOMPARE(instrument.received(), frame('P') + sent + frame('+') + frame('B') + frame('V'));

    // Measured between bytes the instrument received. (When it noticed the port open says nothing
    // about the program: the wait after opening is measured in the download's own tests.)
    const struct {
        const char *prefix;
        qint64 least;
    } waits[] = {{"wait P->data ", HexDownload::WaitAfterProgramCommandMs},
                 {"wait data->+ ", HexDownload::WaitForAcceptanceMs}};
    for (const auto &wait : waits) {
        const qint64 ms = instrument.milliseconds(QLatin1String(wait.prefix));
        QVERIFY2(ms >= wait.least && ms < wait.least + WaitSlackMs,
                 qPrintable(QStringLiteral("%1%2ms\n%3").arg(QLatin1String(wait.prefix)).arg(ms).arg(said)));
    }
}

QTEST_MAIN(TestUploadE2E)
#include "tst_upload_e2e.moc"
