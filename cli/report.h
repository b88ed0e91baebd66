#pragma once

#include "uploadstatus.h"

#include <QByteArray>
#include <QJsonValue>
#include <QList>
#include <QPair>
#include <QString>

// The texts the terminal commands print, made from upload statuses and nothing else.
namespace Report {

// A box's text on one line: its line ends (CR LF, CR, LF, and runs of them) become single blanks.
QString oneLine(const QString &text);

// 0 to 100: how much of the file the line has carried (100 once it has all gone).
int percent(const UploadStatus &status);

// The live line of one port; `portWidth` and `deviceWidth` line the ports up. With `columns` above 0 it
// is no wider than that: what does not fit is left out, the least needed part first (the rate, the device,
// the lines, the time), and no word is cut; only a port name wider than the terminal by itself is
// shortened, in its middle.
QString progressLine(const UploadStatus &status, int portWidth, int deviceWidth, int columns = 0);

// A stage as the JSON events name it: "starting", "sending", "waiting", "verifying", "done".
QString stageName(UploadStatus::Stage stage);

// "accepted", "not accepted (rejected)", "not accepted (no reply)", "not accepted (only echo)",
// "port failed 8020", "file error 53", "interrupted": UploadWords', as the record and `corvane log` say them.
QString verdictWord(const Outcome &outcome);

// A plain progress line's figures: "40%  91/228 lines  958 chars/s  0:11 left".
QString plainProgress(const UploadStatus &status);

// One JSON object on one line, its members in the given order.
QByteArray jsonLine(const QList<QPair<QString, QJsonValue>> &members);
// The "start", "progress", "verdict" or "failure" event of a port.
QByteArray startEvent(const UploadStatus &status, const QString &file);
QByteArray progressEvent(const UploadStatus &status);
// "verdict" for an instrument's verdict, "failure" for everything else.
QByteArray endEvent(const UploadStatus &status);

// The end table: port, device, verdict, time, the instrument's reply.
QString table(const QList<UploadStatus> &uploads);

// The run's last line, in the operator's words.
QString lastLine(const QList<UploadStatus> &uploads);

} // namespace Report
