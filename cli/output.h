#pragma once

#include "commandline.h"
#include "uploadstatus.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>
#include <cstdio>

class PortUpload;

// Where the upload's progress goes. Standard output carries the report: a live line per port on a
// terminal, a plain line per stage and per 10 % otherwise, or only JSON events with --json. Standard
// error carries the messages, the boxes' texts among them, and the last line. With --json the end table
// goes there too, so standard output holds nothing but JSON. Quiet leaves the last line and the errors
// (and the JSON); verbose adds each stage on standard error and keeps every box's text whole.
class Output : public QObject {
    Q_OBJECT

public:
    enum class Mode { Live, Plain, Json };

    using Verbosity = CommandLine::Verbosity;

    Output(Mode mode, QString file, Verbosity verbosity = Verbosity::Normal, FILE *out = stdout,
           FILE *err = stderr);
    ~Output() override;

    // Live on a terminal that can move its cursor, plain otherwise; JSON when asked.
    static Mode modeFor(bool json);

    void watch(PortUpload *upload);
    // The "start" event: before the upload starts, so it comes before anything it says.
    void started(const PortUpload *upload);
    // -v's whole boxes, also with -q.
    void setWholeBoxes(bool whole) { m_wholeBoxes = whole; }
    bool wholeBoxes() const { return m_wholeBoxes; }

    // A message about the run (no port): always said, also with -q; a box's text whole with -v. The
    // reason, when there is one, follows on its own line (in the box, after a blank line).
    void note(const QString &text, const QString &reason = {});
    // After the last upload ended: the end table and the last line.
    void end(const QList<UploadStatus> &uploads);

private:
    struct Shown {
        UploadStatus::Stage stage = UploadStatus::Stage::Opening;
        QString caption;
        int percent = -1;
        int tenths = 0; // the last 10 % step a plain line has said
    };

    void stageChanged(PortUpload *upload);
    void lineChanged(PortUpload *upload);
    void message(PortUpload *upload, const QString &text, const QString &reason, bool error);
    void sayPlainProgress(PortUpload *upload);
    void finished(PortUpload *upload);

    // A box's text after `prefix`: on one line and its reason on the next, or with -v the whole box in its
    // own lines.
    QString boxText(const QString &prefix, const QString &text, const QString &reason) const;
    void writeOut(const QByteArray &bytes);
    void writeErr(const QString &line);
    void drawLive();
    void eraseLive();

    Mode m_mode;
    Verbosity m_verbosity;
    bool m_wholeBoxes = false;
    QString m_file;
    FILE *m_out;
    FILE *m_err;
    QList<PortUpload *> m_uploads;
    QHash<const PortUpload *, Shown> m_shown;
    QTimer m_redraw;
    int m_drawnLines = 0;
};
