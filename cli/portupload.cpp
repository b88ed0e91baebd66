#include "portupload.h"

#include "failure.h"
#include "linereader.h"

#include <QEventLoop>
#include <algorithm>

namespace {

// 9600 baud, 8N1: the pace the download's line settings give, for the estimates before any is measured.
constexpr double NominalCharactersPerSecond = 960;

QString failureText(const QString &description, int number) {
    return description + QStringLiteral(" Error number is: ") + QString::number(number);
}

} // namespace

PortUpload::FileFacts PortUpload::FileFacts::read(const QString &path) {
    FileFacts facts;
    facts.charactersBefore << 0;
    LineReader file;
    file.open(path);
    do {
        facts.charactersBefore << facts.charactersBefore.constLast() + file.readLine().size();
    } while (!file.atEnd());
    file.close();
    return facts;
}

PortUpload::PortUpload(const Target &target, const QString &file, const FileFacts &facts,
                       TerminalDialogs::Policy policy, QObject *parent)
    : QObject(parent), m_target(target), m_facts(facts), m_dialogs(file, policy),
      m_download(*this, m_comm, m_replies) {
    m_status.port = target.port;
    m_status.device = target.device;
    m_status.characters = facts.characters();
    m_status.lines = int(std::max<qsizetype>(0, facts.charactersBefore.size() - 1));

    m_timer1.setInterval(HexDownload::VerdictDelayMs);
    m_timer1.setTimerType(Qt::PreciseTimer);
    connect(&m_timer1, &QTimer::timeout, this, [this] { m_download.Timer1_Timer(); });
    connect(&m_comm, &MSComm::OnComm, this, [this] { MSComm1_OnComm(m_comm, m_replies); });
    connect(&m_download, &HexDownload::finished, this, &PortUpload::downloadFinished);

    m_dialogs.onMessage = [this](const QString &text) { emit message(text); };
    m_dialogs.onNoFile = [this] { noteLineFailure(); };
    m_dialogs.beforeRetry = [this] { return pauseBeforeRetry(); };
}

PortUpload::~PortUpload() = default;

void PortUpload::start() {
    m_clock.start();
    setStage(UploadStatus::Stage::Opening);
    try {
        // The window's port test: open and close at once, nothing sent. A port that fails here is
        // reported with its own failure; inside the download it would only end in "no file".
        m_comm.setCommPort(m_target.number);
        m_comm.setPortOpen(true);
        m_comm.setPortOpen(false);
        m_download.DownloadHexFile(m_target.number);
    } catch (const Failure &failure) {
        const QString text = failureText(failure.description(), failure.number());
        emit message(text);
        finish({Outcome::Kind::PortFailed, failure.number(), text});
    }
}

void PortUpload::fail(const Outcome &outcome) {
    if (!m_clock.isValid())
        m_clock.start();
    finish(outcome);
}

void PortUpload::interrupt() {
    if (isDone())
        return;
    m_interrupted = true;
    m_dialogs.stop();
    m_timer1.stop();
    try {
        m_comm.setPortOpen(false);
    } catch (const Failure &) {
    }
    finish({Outcome::Kind::Interrupted, 0,
            QStringLiteral("Interrupted: the port was closed before the upload ended.")});
}

UploadStatus PortUpload::status() const {
    if (isDone())
        return m_status;
    UploadStatus now = m_status;
    now.elapsedMs = m_clock.isValid() ? m_clock.elapsed() : 0;
    now.reply = m_replies.ReplyBuffer;
    const qint64 total = m_facts.characters();
    const int queued = m_comm.OutBufferCount();
    const double fixedWaits =
        (HexDownload::WaitAfterOpenMs + HexDownload::WaitAfterProgramCommandMs) / 1000.0;
    const double lastWaits = (HexDownload::WaitForAcceptanceMs + HexDownload::VerdictDelayMs) / 1000.0;
    const double elapsed = double(now.elapsedMs) / 1000.0;

    switch (now.stage) {
    case UploadStatus::Stage::Opening:
        now.secondsLeft =
            std::max(0.0, fixedWaits - elapsed) + double(total) / NominalCharactersPerSecond + lastWaits;
        break;
    case UploadStatus::Stage::Sending: {
        // The bar moves just before a line goes out: what the line took is at least the lines before
        // it, less what still waits for the wire.
        const qsizetype last = std::max<qsizetype>(0, m_facts.charactersBefore.size() - 1);
        const qint64 before = m_facts.charactersBefore.value(std::clamp<qsizetype>(now.line - 1, 0, last));
        now.charactersSent = std::clamp<qint64>(before - queued, 0, total);
        const double sending = double(now.elapsedMs - m_sendingSinceMs) / 1000.0;
        // The output queue fills at once; a rate means something once the line has set the pace.
        if (sending >= 0.5)
            now.charactersPerSecond = double(now.charactersSent) / sending;
        const double rate =
            now.charactersPerSecond > 0 ? now.charactersPerSecond : NominalCharactersPerSecond;
        now.secondsLeft = double(total - now.charactersSent) / rate + lastWaits;
        break;
    }
    case UploadStatus::Stage::Settling:
    case UploadStatus::Stage::Verifying: {
        // The verification frames go out only after the file has left the line.
        now.charactersSent =
            now.stage == UploadStatus::Stage::Settling ? std::clamp<qint64>(total - queued, 0, total) : total;
        // The wait for the instrument starts once the line has carried what was queued.
        const double drainedAt =
            double(m_settlingSinceMs) / 1000.0 + double(m_queuedAtSettling) / NominalCharactersPerSecond;
        const double sendingSince = double(m_sendingSinceMs) / 1000.0;
        const double sending = std::min(elapsed, drainedAt) - sendingSince;
        if (sending >= 0.5)
            now.charactersPerSecond = double(now.charactersSent) / sending;
        if (now.stage == UploadStatus::Stage::Settling)
            now.secondsLeft = drainedAt + lastWaits - elapsed;
        else
            now.secondsLeft =
                HexDownload::VerdictDelayMs / 1000.0 - double(now.elapsedMs - m_verifyingSinceMs) / 1000.0;
        now.secondsLeft = std::max(0.0, now.secondsLeft);
        break;
    }
    case UploadStatus::Stage::Done:
        break;
    }
    return now;
}

void PortUpload::setStage(UploadStatus::Stage stage) {
    const qint64 now = m_clock.elapsed();
    if (stage == UploadStatus::Stage::Sending)
        m_sendingSinceMs = now;
    else if (stage == UploadStatus::Stage::Settling) {
        m_settlingSinceMs = now;
        m_queuedAtSettling = m_comm.OutBufferCount();
    } else if (stage == UploadStatus::Stage::Verifying)
        m_verifyingSinceMs = now;
    m_status.stage = stage;
    emit stageChanged();
}

void PortUpload::setLabel2Caption(const QString &caption) {
    if (isDone())
        return;
    m_status.caption = caption;
    // The second caption comes once the file has gone to the line: the wait for the instrument.
    if (m_status.stage == UploadStatus::Stage::Sending)
        setStage(UploadStatus::Stage::Settling);
    else
        emit stageChanged();
}

void PortUpload::setProgressBarMax(int max) {
    if (isDone())
        return;
    m_status.lines = max;
    setStage(UploadStatus::Stage::Sending);
}

void PortUpload::setProgressBarValue(int value) {
    if (isDone() || value == m_status.line)
        return;
    m_status.line = value;
    emit lineChanged();
}

void PortUpload::setTimer1Enabled(bool enabled) {
    if (!enabled) {
        m_timer1.stop();
        return;
    }
    if (m_interrupted)
        return;
    m_timer1.start();
    setStage(UploadStatus::Stage::Verifying);
}

void PortUpload::noteLineFailure() {
    if (m_dialogs.fileCheckRefused())
        return;
    // The download gives up here without saying why; a line in trouble can still say it.
    if (m_comm.PortOpen() && m_comm.lineInTrouble()) {
        try {
            m_comm.throwIfLineFailed();
        } catch (const Failure &failure) {
            m_portFailure = {Outcome::Kind::PortFailed, failure.number(),
                             failureText(failure.description(), failure.number())};
            emit message(m_portFailure.message);
            return;
        }
    }
    m_portFailure = {Outcome::Kind::PortFailed, 0,
                     QStringLiteral("%1 (%2) could not be opened, or failed before the file was sent.")
                         .arg(m_target.port, m_target.device)};
    emit message(m_portFailure.message);
}

bool PortUpload::pauseBeforeRetry() {
    if (m_interrupted)
        return false;
    // As long as an operator's hand would take; the other ports go on meanwhile, as behind a box.
    QEventLoop pause;
    QTimer::singleShot(m_retryPauseMs, &pause, &QEventLoop::quit);
    pause.exec();
    return !m_interrupted;
}

void PortUpload::downloadFinished() {
    if (isDone())
        return;
    const TerminalDialogs &said = m_dialogs;
    if (said.verdict() != TerminalDialogs::Verdict::None) {
        const bool accepted = said.verdict() == TerminalDialogs::Verdict::Accepted;
        finish({accepted ? Outcome::Kind::Accepted : Outcome::Kind::Rejected, 0, said.verdictMessage()});
    } else if (said.fileCheckRefused()) {
        finish({Outcome::Kind::FileFailed, 0,
                said.fileCheckMessage() + QStringLiteral(" No file will be downloaded.")});
    } else if (!said.failureMessage().isEmpty()) {
        finish({failureKind(said.failureNumber()), said.failureNumber(), said.failureMessage()});
    } else if (said.noFile() && m_portFailure.kind != Outcome::Kind::Running) {
        finish(m_portFailure);
    } else {
        finish({Outcome::Kind::PortFailed, 0,
                QStringLiteral("The upload on %1 ended without a verdict.").arg(m_target.port)});
    }
}

void PortUpload::finish(const Outcome &outcome) {
    if (isDone())
        return;
    m_status = status();
    m_status.outcome = outcome;
    m_status.stage = UploadStatus::Stage::Done;
    m_status.secondsLeft = 0;
    emit stageChanged();
    emit finished();
}
