/*
 * Reads the upload record back strictly, so that a half-written line is reported as a problem and
 * not taken for a missing entry. When this process did the writing, settle() belongs before
 * lines(), because lines may still be on their way to disk. sha256sum() gets its digest from an
 * outside program.
 */
#include "recordcheck.h"

#include "recordfile.h"

#include <QFile>
#include <QJsonDocument>
#include <QProcess>

namespace RecordCheck {

QString recordPath(const QString &stateHome) {
    return stateHome + QStringLiteral("/corvane/uploads.jsonl");
}

QList<QJsonObject> lines(const QString &path, QString *problem) {
    QList<QJsonObject> objects;
    QFile file(path);
    // A missing file counts as an empty record: problem stays untouched.
    if (!file.exists())
        return objects;
    if (!file.open(QIODevice::ReadOnly)) {
        *problem = file.errorString();
        return objects;
    }
    const QByteArray all = file.readAll();
    if (!all.isEmpty() && !all.endsWith('\n')) {
        *problem = QStringLiteral("the last line is cut: ") + QString::fromUtf8(all.right(80));
        return objects;
    }
    QList<QByteArray> split = all.split('\n');
    // Content of two lines splits into three pieces, the last one empty. An empty file gives just
    // that empty piece, so no line remains.
    split.removeLast(); // after the last line feed
    int number = 0;
    for (const QByteArray &line : std::as_const(split)) {
        ++number;
        QJsonParseError error{};
        const QJsonDocument document = QJsonDocument::fromJson(line, &error);
        if (error.error != QJsonParseError::NoError || !document.isObject()) {
            *problem =
                QStringLiteral("line %1 is no JSON object: %2").arg(number).arg(QString::fromUtf8(line));
            return objects;
        }
        objects << document.object();
    }
    return objects;
}

bool settle(int timeoutMs) {
    return RecordWriter::waitUntilWritten(timeoutMs);
}

QString sha256sum(const QString &path) {
    QProcess process;
    process.start(QStringLiteral("sha256sum"), {path});
    if (!process.waitForFinished(10000) || process.exitCode() != 0)
        return QString();
    // The digest comes first in the output, followed by a space, so the path after it is dropped.
    return QString::fromLatin1(process.readAllStandardOutput()).section(QLatin1Char(' '), 0, 0);
}

} // namespace RecordCheck
