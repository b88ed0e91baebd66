// Whole uploads at real timings: the real serial control on a pseudo-terminal, the virtual instrument
// (a process of its own) at the other end, the waits measured where the instrument reads them.

#include "hexfileentry.h"
#include "hexgen.h"
#include "instrumentprocess.h"
#include "mscomm.h"
#include "ptypair.h"
#include "upload.h"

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

// How long after the "V" frame reached it the instrument wrote its reply, by its own clock; -1 when it
// wrote none.
qint64 replyLagMs(const QString &said, qint64 verifyFrameAtMs) {
    static const QRegularExpression reply(QStringLiteral("^reply .* at (\\d+)ms$"),
                                          QRegularExpression::MultilineOption);
    const QRegularExpressionMatch m = reply.match(said);
    return m.hasMatch() && verifyFrameAtMs >= 0 ? m.captured(1).toLongLong() - verifyFrameAtMs : -1;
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
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<QString>("instrumentSays");

    const QList<QByteArray> sound = records(20);
    QTest::newRow("CR LF, sound") << sound.join("\r\n") + "\r\n"
                                  << sound.join() << true << QStringLiteral("hex ok 21 records\n");
    QTest::newRow("CR only, sound") << sound.join('\r') + '\r' << sound.join() << true
                                    << QStringLiteral("hex ok 21 records\n");
    QList<QByteArray> corrupted = sound;
    corrupted[2] = withBadChecksum(corrupted[2]);
    QTest::newRow("checksum digit changed")
        << corrupted.join("\r\n") + "\r\n"
        << corrupted.join() << false << QStringLiteral("hex bad: record 3: checksum");
}

void TestUploadE2E::upload() {
    QFETCH(QByteArray, file);
    QFETCH(QByteArray, sent);
    QFETCH(bool, accepted);
    QFETCH(QString, instrumentSays);

    for (int attempt = 1;; ++attempt) {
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

        // The real serial control, made by the line factory for the mapped address.
        HexFileEntry entry;
        Upload upload;
        QList<HexFileEntry::Request::Kind> asked;
        bool retryAsked = false;
        std::optional<Upload::Outcome> outcome;
        QObject::connect(&entry, &HexFileEntry::requested, &entry, [&](const HexFileEntry::Request &request) {
            asked.append(request.kind);
            switch (request.kind) {
            case HexFileEntry::Request::Kind::ChooseFile:
                entry.answerFile(hexPath);
                break;
            // The program's own check finds the changed digit too; the operator sends the file anyway, so the
            // instrument's check is the one that answers.
            case HexFileEntry::Request::Kind::FileCheck:
                entry.answer(true);
                break;
            case HexFileEntry::Request::Kind::RetryOrCancel:
                entry.answer(false);
                break;
            }
        });
        QObject::connect(&entry, &HexFileEntry::finished, &upload, [&](const HexFileEntry::Result &result) {
            if (result.checked())
                upload.DownloadHexFile(Port::com(1), result.file);
        });
        QObject::connect(&upload, &Upload::requested, &upload, [&](const Upload::Request &) {
            retryAsked = true;
            upload.answer(false);
        });
        QObject::connect(&upload, &Upload::finished, &upload, [&](const Upload::Outcome &o) { outcome = o; });
        entry.choose();
        QTRY_VERIFY_WITH_TIMEOUT(!entry.isRunning() && !upload.isRunning(), 30000);
        QVERIFY(outcome);
        // The instrument answers at once and has the verdict wait to do it. When the machine held it back
        // past half of that, "no reply" is the right verdict, and the upload is made again; a reply written
        // in time must count.
        if (outcome->verdict && outcome->verdict->reason == ReplyVerdict::NoReply && attempt < 3) {
            instrument.waitForExit(15000);
            const QString said = instrument.output();
            const qint64 verifyAt = instrument.milliseconds(QStringLiteral("frame V0 at "));
            const qint64 lag = replyLagMs(said, verifyAt);
            QVERIFY2(verifyAt >= 0 && (lag < 0 || lag >= Upload::VerdictDelayMs / 2),
                     qPrintable(QStringLiteral("answered %1 ms after the \"V\" frame, yet no reply:\n%2")
                                    .arg(lag)
                                    .arg(said)));
            qWarning("attempt %d: the instrument answered %lld ms after the \"V\" frame; again", attempt,
                     static_cast<long long>(lag));
            continue;
        }
        QCOMPARE(outcome->ending, accepted ? Upload::Ending::Accepted : Upload::Ending::NotAccepted);
        QVERIFY(outcome->verdict);
        QCOMPARE(outcome->verdict->reason, accepted ? ReplyVerdict::Accepted : ReplyVerdict::Rejected);
        QVERIFY(!outcome->failure);
        QVERIFY(!asked.contains(HexFileEntry::Request::Kind::RetryOrCancel) && !retryAsked);
        QCOMPARE(asked.contains(HexFileEntry::Request::Kind::FileCheck), !accepted);
        QVERIFY(!upload.comm().PortOpen());

        // The instrument leaves once the port is closed.
        QCOMPARE(instrument.waitForExit(15000), 0);
        const QString said = instrument.output();
        QVERIFY2(said.contains(QLatin1String("settings 9600,N,8,1\n")), qPrintable(said));
        QVERIFY2(said.contains(instrumentSays), qPrintable(said));

        QCOMPARE(instrument.received(), frame('P') + sent + frame('+') + frame('B') + frame('V'));

        // Measured between bytes the instrument received. (When it noticed the port open says nothing
        // about the program: the wait after opening is measured in the upload's own tests.)
        const QString wrongWait = instrument.waitsOutside(Upload::WaitAfterProgramCommandMs,
                                                          Upload::WaitForAcceptanceMs, WaitSlackMs);
        QVERIFY2(wrongWait.isEmpty(), qPrintable(wrongWait));
        return;
    }
}

QTEST_MAIN(TestUploadE2E)
#include "tst_upload_e2e.moc"
