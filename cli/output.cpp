/*
 * Shows the progress and the results of running uploads on two streams, in one of three modes: a
 * block of lines redrawn in place, plain lines, or JSON events. watch() ties an upload's signals
 * to handlers here, started() sets the shared timer going where the mode needs it, and end()
 * clears the block and writes the table and the last line. What was last reported for an upload is
 * kept in m_shown, so that repeated signals do not repeat output. m_drawnLines says how many live
 * lines stand above the cursor, and writing to the error stream has to go around them.
 */
#include "output.h"

#include "portupload.h"
#include "printable.h"
#include "reasons.h"
#include "report.h"

#include <QRegularExpression>
#include <algorithm>

#ifdef Q_OS_UNIX
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace {

// Often enough for a time left that counts down smoothly; rare enough to cost nothing.
constexpr int RedrawMs = 250;

// Falls back to 80 when the stream is no terminal or the terminal reports a width of 0.
int terminalColumns(FILE *stream) {
#ifdef Q_OS_UNIX
    winsize size{};
    if (::ioctl(::fileno(stream), TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
#else
    Q_UNUSED(stream);
#endif
    return 80;
}

} // namespace

// The mode asked for may not be the one used: Live turns into Plain when quiet, and the plain
// paths then stay silent by their own test for Quiet. Json is kept.
Output::Output(Mode mode, QString file, Verbosity verbosity, FILE *out, FILE *err)
    : m_mode(mode), m_verbosity(verbosity), m_wholeBoxes(verbosity == Verbosity::Verbose),
      m_file(std::move(file)), m_out(out), m_err(err) {
    // Quiet: nothing that moves, only what is said at the end.
    if (m_verbosity == Verbosity::Quiet && m_mode == Mode::Live)
        m_mode = Mode::Plain;
    m_redraw.setInterval(RedrawMs);
    connect(&m_redraw, &QTimer::timeout, this, [this] {
        if (m_mode == Mode::Live) {
            drawLive();
            return;
        }
        for (PortUpload *upload : std::as_const(m_uploads))
            sayPlainProgress(upload);
    });
}

Output::~Output() = default;

// JSON wins over a terminal. Live needs a terminal that can move its cursor, which TERM=dumb
// denies; an unset TERM is taken as able.
Output::Mode Output::modeFor(bool json) {
    if (json)
        return Mode::Json;
#ifdef Q_OS_UNIX
    const QByteArray term = qgetenv("TERM");
    return ::isatty(STDOUT_FILENO) == 1 && term != "dumb" ? Mode::Live : Mode::Plain;
#else
    return Mode::Plain;
#endif
}

void Output::watch(PortUpload *upload) {
    // The pointer is kept and used again at each redraw, so the upload must outlive the drawing.
    m_uploads << upload;
    m_shown.insert(upload, Shown{});
    connect(upload, &PortUpload::stageChanged, this, [this, upload] { stageChanged(upload); });
    connect(upload, &PortUpload::lineChanged, this, [this, upload] { lineChanged(upload); });
    connect(upload, &PortUpload::message, this,
            [this, upload](const QString &text, const QString &reason, bool error) {
                message(upload, text, reason, error);
            });
    connect(upload, &PortUpload::finished, this, [this, upload] { finished(upload); });
}

void Output::started(const PortUpload *upload) {
    if (m_mode == Mode::Json)
        writeOut(Report::startEvent(upload->status(), m_file));
    // One timer serves all uploads. The first start draws at once; an upload started later appears
    // at the next redraw.
    if (m_mode == Mode::Live && !m_redraw.isActive()) {
        m_redraw.start();
        drawLive();
    }
    // The line model moves the figures on between the program's own events, after the last line too.
    if (m_mode == Mode::Plain && m_verbosity != Verbosity::Quiet && !m_redraw.isActive())
        m_redraw.start();
}

void Output::stageChanged(PortUpload *upload) {
    const UploadStatus status = upload->status();
    if (status.stage == UploadStatus::Stage::Done)
        return; // finished() reports it
    Shown &shown = m_shown[upload];
    // Both comparisons must be made before the new values are stored, or nothing would ever look
    // new.
    const bool newStage = status.stage != shown.stage;
    const bool newCaption = status.caption != shown.caption;
    shown.stage = status.stage;
    shown.caption = status.caption;
    switch (m_mode) {
    case Mode::Live:
        drawLive();
        break;
    case Mode::Json:
        // A new caption within the same stage makes no event, unless no percent has been reported
        // yet. Storing the percent keeps lineChanged from sending the same one again.
        if (newStage || shown.percent < 0) {
            shown.percent = Report::percent(status);
            writeOut(Report::progressEvent(status));
        }
        break;
    case Mode::Plain:
        break;
    }
    // A line per stage: the plain report's own, or with -v on standard error beside the live lines or the
    // JSON.
    const bool plain = m_mode == Mode::Plain && m_verbosity != Verbosity::Quiet;
    if (!plain && m_verbosity != Verbosity::Verbose)
        return;
    // The plain report is the output itself and goes to standard output. In the other modes the
    // line goes through writeErr, which leaves the JSON stream alone and moves the live block out
    // of the way.
    const auto say = [&](const QString &text) {
        const QString line = Printable::shown(status.port + QStringLiteral(": ") + text);
        if (plain)
            writeOut((line + QLatin1Char('\n')).toLocal8Bit());
        else
            writeErr(line);
    };
    if (newCaption && !status.caption.isEmpty())
        say(status.caption);
    if (newStage && status.stage == UploadStatus::Stage::Sending)
        say(QStringLiteral("sending %1 lines, %2 characters").arg(status.lines).arg(status.characters));
    if (newStage && status.stage == UploadStatus::Stage::Verifying)
        say(QStringLiteral("asking the instrument whether it accepted the file"));
}

void Output::lineChanged(PortUpload *upload) {
    if (m_mode != Mode::Json) {
        sayPlainProgress(upload);
        return;
    }
    // One event per percent, however many lines the file has.
    Shown &shown = m_shown[upload];
    const int percent = upload->percent();
    if (percent != shown.percent) {
        shown.percent = percent;
        writeOut(Report::progressEvent(upload->status()));
    }
}

void Output::sayPlainProgress(PortUpload *upload) {
    // A log or a pipe gets a line each 10 %: enough to see it move, few enough to read.
    if (m_mode != Mode::Plain || m_verbosity == Verbosity::Quiet)
        return;
    Shown &shown = m_shown[upload];
    // Whole division: 19 % gives 1 and 20 % gives 2, so a line is due at 20. A jump from 19 to 43
    // gives one line, not three, and a percent that falls back gives none until it passes its
    // highest step.
    const int tenths = upload->percent() / 10;
    if (tenths <= shown.tenths)
        return;
    const UploadStatus status = upload->status();
    if (status.stage != UploadStatus::Stage::Sending && status.stage != UploadStatus::Stage::Settling)
        return;
    // Stored after the stage test, so a step met in another stage is not used up without a line.
    shown.tenths = tenths;
    writeOut((Printable::shown(status.port + QStringLiteral(": ") + Report::plainProgress(status)) +
              QLatin1Char('\n'))
                 .toLocal8Bit());
}

void Output::message(PortUpload *upload, const QString &text, const QString &reason, bool error) {
    if (m_verbosity == Verbosity::Quiet && !error)
        return;
    // The port is made printable here because boxText takes the prefix as it is and indents by its
    // length.
    writeErr(boxText(Printable::shown(upload->status().port) + QStringLiteral(": "), text, reason));
}

QString Output::boxText(const QString &prefix, const QString &text, const QString &reason) const {
    if (!m_wholeBoxes) {
        QString said = prefix + Printable::shown(Report::oneLine(text));
        if (!reason.isEmpty())
            said += QLatin1Char('\n') + prefix + Printable::shown(Report::oneLine(reason));
        return said;
    }
    // The box's text as the window shows it, its reason after a blank line, its lines kept, each under
    // the first.
    const QString whole = UploadTexts::withReason(text.trimmed(), reason.trimmed());
    // "\r\n" is tried first, so a Windows line end counts as one break and leaves no blank line
    // behind.
    const QStringList lines = whole.split(QRegularExpression(QStringLiteral("\r\n|\r|\n")));
    QString said = prefix + Printable::shown(lines.constFirst());
    // Later lines are indented by the prefix's length: after "COM3: " by six spaces. Blank lines
    // stay empty, without trailing spaces.
    for (const QString &line : lines.mid(1))
        said +=
            QLatin1Char('\n') +
            (line.isEmpty() ? QString() : QString(prefix.size(), QLatin1Char(' ')) + Printable::shown(line));
    return said;
}

void Output::note(const QString &text, const QString &reason) {
    writeErr(boxText(QString(), text, reason));
}

// Plain mode writes nothing here; its verdicts come with the table in end().
void Output::finished(PortUpload *upload) {
    if (m_mode == Mode::Json)
        writeOut(Report::endEvent(upload->status()));
    else if (m_mode == Mode::Live)
        drawLive();
}

void Output::end(const QList<UploadStatus> &uploads) {
    // The timer stops before the block is erased, so no tick draws it again. With m_drawnLines
    // then at 0, the last line's writeErr does not bring it back either.
    m_redraw.stop();
    eraseLive();
    const QString table = Report::table(uploads);
    if (m_verbosity == Verbosity::Quiet) {
        // Only the last line.
    } else if (m_mode == Mode::Json) {
        // Standard output must hold nothing but JSON in this mode, so the table goes to the error
        // stream.
        std::fputs(table.toLocal8Bit().constData(), m_err);
        std::fflush(m_err);
    } else {
        writeOut(QByteArray("\n") + table.toLocal8Bit());
    }
    writeErr(Report::lastLine(uploads));
}

// Flushed each time: a pipe gets every event as it happens, and the cursor moves reach the
// terminal before text from the other stream.
void Output::writeOut(const QByteArray &bytes) {
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), m_out);
    std::fflush(m_out);
}

void Output::writeErr(const QString &line) {
    // A message goes above the live lines, which are drawn again below it.
    const bool live = m_drawnLines > 0;
    // Sets m_drawnLines to 0, which is why `live` had to be read before it.
    eraseLive();
    std::fputs((line + QLatin1Char('\n')).toLocal8Bit().constData(), m_err);
    std::fflush(m_err);
    if (live)
        drawLive();
}

void Output::drawLive() {
    if (m_mode != Mode::Live || m_uploads.isEmpty())
        return;
    QList<UploadStatus> statuses;
    int portWidth = 0;
    int deviceWidth = 0;
    // The widths are taken over all uploads first, so that the columns line up from one port to
    // the next.
    for (const PortUpload *upload : std::as_const(m_uploads)) {
        statuses << upload->status();
        portWidth = std::max(portWidth, int(Printable::shown(statuses.constLast().port).size()));
        deviceWidth = std::max(deviceWidth, int(Printable::shown(statuses.constLast().device).size()));
    }
    // A line wider than the terminal would wrap, and the cursor would no longer find the block's top.
    const int columns = std::max(20, terminalColumns(m_out)) - 1;
    // The block is gathered whole and written in one go, so a half-drawn state is hardly seen. The
    // first draw has no move up, because terminals commonly take a count of 0 as 1.
    QByteArray block;
    if (m_drawnLines > 0)
        block += "\x1b[" + QByteArray::number(m_drawnLines) + "A";
    for (const UploadStatus &status : std::as_const(statuses)) {
        const QString line = Report::progressLine(status, portWidth, deviceWidth, columns);
        block += "\r\x1b[2K" + line.toLocal8Bit() + "\n";
    }
    // Each line ends with a newline, so the cursor rests just below the block, and this count
    // takes the next draw or erase back to its top.
    m_drawnLines = int(statuses.size());
    writeOut(block);
}

void Output::eraseLive() {
    if (m_drawnLines == 0)
        return;
    // Moves up to the block's first line and clears from there to the end of the screen.
    writeOut("\x1b[" + QByteArray::number(m_drawnLines) + "A\r\x1b[J");
    m_drawnLines = 0;
}
