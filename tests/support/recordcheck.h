#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>

// The upload record as a test finds it under a state folder (what XDG_STATE_HOME names).
namespace RecordCheck {

// corvane/uploads.jsonl under the state folder.
QString recordPath(const QString &stateHome);

// Every line of the record file, each of which must be whole: one JSON object ending in a line feed.
// Anything else is described in `problem`, and the lines read so far are returned.
QList<QJsonObject> lines(const QString &path, QString *problem);

// Waits until every line this process handed to the record writer is on disk.
bool settle(int timeoutMs = 5000);

// The SHA-256 of a file as `sha256sum` prints it; empty when the program cannot be run.
QString sha256sum(const QString &path);

} // namespace RecordCheck
