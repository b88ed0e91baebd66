/*
 * Runs one upload on one port and keeps its state in m_status, which is read through status() and
 * percent(). start() tests the port, then portTested() either ends the upload or hands the file to
 * m_upload, whose signals bring in the phases, the progress, the questions and the ending. Every
 * ending goes through finish(), which freezes the figures and moves the stage to Done. After that
 * a late test result, phase or progress signal is dropped by its isDone() check.
 */
#include "portupload.h"

#include "reasons.h"
#include "report.h"

#include <QTimer>
#include <algorithm>

namespace {

const QString Interrupted = QStringLiteral("Interrupted: the port was closed before the upload ended.");

// AwaitingVerdict is shown as Verifying, and a phase not named here counts as Opening.
UploadStatus::Stage stageOf(Upload::Phase phase) {
    switch (phase) {
    case Upload::Phase::Sending:
        return UploadStatus::Stage::Sending;
    case Upload::Phase::Settling:
        return UploadStatus::Stage::Settling;
    case Upload::Phase::Verifying:
    case Upload::Phase::AwaitingVerdict:
        return UploadStatus::Stage::Verifying;
    default:
        return UploadStatus::Stage::Opening;
    }
}

} // namespace

PortUpload::PortUpload(const Target &target, std::shared_ptr<const HexFile> file, int retries,
                       QObject *parent)
    : QObject(parent), m_target(target), m_file(std::move(file)), m_retries(retries) {
    m_status.port = target.port;
    m_status.device = target.device;
    // The file may be null, and the counts then keep their defaults. Handlers further down read
    // m_file->title and m_file->path, so start() needs a file; fail() does not look at it.
    if (m_file) {
        m_status.characters = m_file->characters();
        m_status.lines = m_file->lines();
    }
    connect(&m_upload, &Upload::phaseChanged, this, &PortUpload::phaseChanged);
    connect(&m_upload, &Upload::progressed, this, &PortUpload::progressed);
    connect(&m_upload, &Upload::failed, this, &PortUpload::failed);
    connect(&m_upload, &Upload::requested, this, &PortUpload::requested);
    // The verdict is said as soon as it comes, so uploadFinished() emits no message for Accepted
    // and NotAccepted.
    connect(&m_upload, &Upload::verdictGiven, this, [this](const Upload::Verdict &verdict) {
        emit message(UploadTexts::verdict(verdict.accepted), UploadTexts::verdictReason(verdict, portLabel()),
                     false);
    });
    connect(&m_upload, &Upload::finished, this, &PortUpload::uploadFinished);
    connect(&m_upload, &Upload::portTested, this, &PortUpload::portTested);
}

PortUpload::~PortUpload() = default;

void PortUpload::start() {
    // Started before the port test, so the elapsed time includes the connecting of a network port.
    m_clock.start();
    setStage(UploadStatus::Stage::Opening);
    try {
        // The window's port test: a port that fails here is reported with its own failure. The port
        // stays open for the upload that follows. A network port connects first, and the other ports go
        // on meanwhile.
        if (!m_upload.testPort(m_target.where, true))
            return;
    } catch (const Failure &failure) {
        portTested(failure);
        return;
    }
    // Reached when the test was over within the call. A false from testPort() has returned above
    // instead, and its result comes later through the portTested signal.
    portTested(std::nullopt);
}

void PortUpload::portTested(const std::optional<Failure> &failure) {
    // A test result that arrives after interrupt() has ended the upload must not start the
    // download.
    if (isDone())
        return;
    if (failure) {
        // The window's "COMM ERROR" box: the description in its sentence, what to do after it.
        emit message(failure->withNumber(), failure->advice(), true);
        m_record.portFailed(m_target.where, m_file, *failure);
        finish({Outcome::Kind::PortFailed, failure->number(), failure->withNumber()});
        return;
    }
    m_upload.DownloadHexFile(m_target.where, m_file);
}

void PortUpload::fail(const Outcome &outcome, const HexFileEntry::Result &file) {
    if (!m_clock.isValid())
        m_clock.start();
    m_record.fileRefused(m_target.where, file);
    finish(outcome);
}

void PortUpload::interrupt() {
    if (isDone())
        return;
    // Cancelled before anything else. A running upload then brings its own ending through
    // uploadFinished(); without one there is no such signal to wait for, so the record and the
    // outcome are made here.
    m_upload.cancelPortTest();
    if (m_upload.isRunning()) {
        m_upload.interrupt();
        return;
    }
    m_record.interruptedBeforeStart(m_target.where, m_file);
    finish({Outcome::Kind::Interrupted, 0, Interrupted});
}

void PortUpload::phaseChanged(Upload::Phase phase) {
    if (isDone())
        return;
    if (phase == Upload::Phase::Opening)
        m_status.caption = UploadTexts::downloading(m_file->title);
    else if (phase == Upload::Phase::Settling)
        m_status.caption = UploadTexts::waitingForAcceptance();
    // The estimate learns of the phase before setStage() emits, because a slot on stageChanged may
    // ask for percent() at once. Settling also passes what is still waiting in the output buffer.
    m_estimate.phaseBegan(phase, m_clock.isValid() ? m_clock.elapsed() : 0,
                          phase == Upload::Phase::Settling ? m_upload.comm().OutBufferCount() : 0);
    setStage(stageOf(phase));
}

void PortUpload::progressed(const Upload::Progress &progress) {
    if (isDone())
        return;
    m_status.lines = progress.lines;
    if (progress.line == m_status.line)
        return;
    m_status.line = progress.line;
    // The lines of one refill go out within a turn of the event loop, during which the line carries
    // nothing more: what is said of them is said once, at the first.
    const qint64 now = m_clock.isValid() ? m_clock.elapsed() : 0;
    // With LineNoticeMs at 10, a notice at 40 ms silences a line at 45 ms and lets one at 50 ms
    // through. The starting value of -10 lets the very first line through at 0 ms. A silenced line
    // is already in m_status, so status() has it.
    if (now - m_lineNoticeMs < LineNoticeMs)
        return;
    m_lineNoticeMs = now;
    emit lineChanged();
}

void PortUpload::failed(const Upload::FailureReport &report) {
    // Before the file goes out a failure ends the upload at once: say it now.
    if (report.phase == Upload::Phase::Opening)
        emit message(report.failure.withNumber(),
                     UploadTexts::failureReason(report, portLabel(), m_file->title), true);
}

void PortUpload::requested(const Upload::Request &request) {
    emit message(UploadTexts::readError(m_file->path, request.failure.failure),
                 UploadTexts::failureReason(request.failure, portLabel(), m_file->title), true);
    // The count is for the whole upload and is not reset after a retry that worked. With m_retries
    // at 2, two requests are retried and the third is answered with false; with 0 the first one
    // is.
    if (m_retriesUsed >= m_retries) {
        m_upload.answer(false);
        return;
    }
    ++m_retriesUsed;
    emit message(QStringLiteral("Retry %1 of %2.").arg(m_retriesUsed).arg(m_retries), QString(), false);
    // The other ports go on meanwhile, as behind a box.
    QTimer::singleShot(m_retryPauseMs, this, [this] { m_upload.answer(true); });
}

void PortUpload::uploadFinished(const Upload::Outcome &outcome) {
    // Reads outcome.failure without a check, so call it only where a failure is known to be there.
    const auto failureKindOf = [&] { return failureKind(outcome.failure->failure.number()); };
    switch (outcome.ending) {
    case Upload::Ending::Accepted:
    case Upload::Ending::NotAccepted: {
        const bool accepted = outcome.ending == Upload::Ending::Accepted;
        // Set before finish(), whose call to status() prefers m_reply to the running reply buffer.
        m_reply = outcome.verdict->reply;
        Outcome judged{accepted ? Outcome::Kind::Accepted : Outcome::Kind::Rejected, 0,
                       UploadTexts::verdict(accepted)};
        judged.reason = outcome.verdict->reason;
        finish(judged);
        return;
    }
    case Upload::Ending::NoFile:
        emit message(UploadTexts::noFile(), QString(), false);
        // An upload that ended without sending the file may carry no failure; it still counts as
        // PortFailed, with number 0 and a sentence of its own.
        if (outcome.failure) {
            const Failure &failure = outcome.failure->failure;
            finish({failureKindOf(), failure.number(), failure.withNumber()});
        } else {
            finish({Outcome::Kind::PortFailed, 0,
                    QStringLiteral("The upload on %1 ended before the file was sent.").arg(m_target.port)});
        }
        return;
    case Upload::Ending::GivenUp: {
        const Failure &failure = outcome.failure->failure;
        finish({failureKindOf(), failure.number(),
                Report::oneLine(UploadTexts::readError(m_file->path, failure))});
        return;
    }
    case Upload::Ending::Interrupted:
        finish({Outcome::Kind::Interrupted, 0, Interrupted});
        return;
    }
}

QString PortUpload::portLabel() const {
    // Once the upload has opened the port, as it was named then.
    if (m_upload.port().name() == m_target.where.name())
        return m_upload.portLabel();
    return m_target.where.label(m_target.device);
}

Upload::Progress PortUpload::progressNow() const {
    Upload::Progress progress = m_upload.progress();
    // The total is the file's own count from the constructor, so the share is always worked out
    // against the whole file.
    progress.characters = m_status.characters;
    return progress;
}

int PortUpload::percent() const {
    if (isDone())
        return Report::percent(m_status);
    return m_estimate.at(progressNow(), m_clock.isValid() ? m_clock.elapsed() : 0).percent;
}

UploadStatus PortUpload::status() const {
    if (isDone())
        return m_status;
    UploadStatus now = m_status;
    now.elapsedMs = m_clock.isValid() ? m_clock.elapsed() : 0;
    now.reply = m_reply ? *m_reply : m_upload.replies().ReplyBuffer;
    // Takes the elapsed time stored just above, so the figures and the time belong to the same
    // moment.
    const UploadEstimate::Figures figures = m_estimate.at(progressNow(), now.elapsedMs);
    now.charactersSent = figures.charactersSent;
    now.charactersPerSecond = figures.charactersPerSecond;
    now.secondsLeft = figures.secondsLeft;
    return now;
}

void PortUpload::setStage(UploadStatus::Stage stage) {
    // Emits even when the stage stays the same: Verifying followed by AwaitingVerdict gives two
    // stageChanged signals.
    m_status.stage = stage;
    emit stageChanged();
}

void PortUpload::finish(const Outcome &outcome) {
    if (isDone())
        return;
    // Must come before the stage becomes Done: from then on status() returns m_status as it is,
    // and the last elapsed time, reply and speed would be missing from it. The first outcome
    // stands, since a second call returns above.
    m_status = status();
    m_status.outcome = outcome;
    m_status.stage = UploadStatus::Stage::Done;
    m_status.secondsLeft = 0;
    emit stageChanged();
    emit finished();
}
