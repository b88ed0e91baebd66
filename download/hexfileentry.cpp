/*
 * Takes one file from its choice or its name to a finished() result, as a small state machine.
 * choose() and open() reset the state and enter run(), which takes an answer, reads a piece of the
 * file through Preflight, or stops to wait. ask() emits a question; the reply is parked in
 * m_answer until run() hands it to take(), which picks the next stage or ends the entry. The timer
 * brings run() back between slices, and m_inRun keeps calls made from inside a signal from nesting
 * the loop.
 */
#include "hexfileentry.h"

#include <QElapsedTimer>
#include <limits>
#include <utility>

namespace {

// The longest the read runs before the window's events get a turn.
constexpr qint64 SliceMs = 10;

} // namespace

HexFileEntry::HexFileEntry(QObject *parent) : QObject(parent) {
    m_continue.setSingleShot(true);
    m_continue.setInterval(0);
    connect(&m_continue, &QTimer::timeout, this, &HexFileEntry::run);
}

HexFileEntry::~HexFileEntry() = default;

FileDialogRequest HexFileEntry::openRequest(const QString &folder) {
    return {QStringLiteral("*.hex"), QStringLiteral("Browse for file to download..."), folder};
}

void HexFileEntry::choose(const QString &folder) {
    if (m_running)
        return;
    begin(Stage::Choosing);
    // Cancel in the dialog is a failure of its own, as the dialog raises it.
    const FileDialogRequest dialog = openRequest(folder);
    m_dialog.CancelError = true;
    m_dialog.FileName = dialog.fileName;
    m_dialog.DialogTitle = dialog.title;
    Request request;
    request.kind = Request::Kind::ChooseFile;
    request.dialog = dialog;
    ask(request);
    // Without an answer yet, this returns at once. The request went out from outside run(), so an
    // answer given inside it has already run the entry, and this call only carries on from there.
    run();
}

void HexFileEntry::open(const QString &path, const QString &shownAs) {
    if (m_running)
        return;
    begin(Stage::Reading);
    m_path = path;
    m_shownAs = shownAs;
    run();
}

void HexFileEntry::begin(Stage stage) {
    m_running = true;
    m_asked = false;
    m_answer.reset();
    m_stage = stage;
    m_path.clear();
    m_shownAs.clear();
    m_file.reset();
    m_failure.reset();
    // cancel() can leave a half-done read behind; dropping it makes run() start a new one with the
    // new path.
    m_preflight.reset();
}

void HexFileEntry::run() {
    if (m_inRun)
        return;
    m_inRun = true;
    QElapsedTimer slice;
    slice.start();
    while (m_running) {
        if (m_asked) {
            // An answer given from inside the request is taken up here; a later one comes back to run().
            if (!m_answer)
                break;
            // Emptied as it is taken, so one answer cannot also serve the next question.
            const Answer answer = *std::exchange(m_answer, std::nullopt);
            m_asked = false;
            take(answer);
            continue;
        }
        if (m_stage != Stage::Reading)
            break;
        if (!m_preflight) {
            m_preflight = std::make_unique<Preflight>();
            m_preflight->start(m_path, m_shownAs);
        }
        // Each call is given 5 ms, half the slice, so the clock is looked at between calls.
        if (!m_preflight->proceed(m_inOneGo ? std::numeric_limits<qint64>::max() : SliceMs / 2)) {
            if (slice.elapsed() >= SliceMs) {
                m_continue.start();
                break;
            }
            continue;
        }
        // The file is read once, here: every port and the instrument get these bytes, whatever happens to
        // the file on disk from now on.
        const PreflightResult result = m_preflight->result();
        // Without a Preflight, the next pass in the Reading stage builds a new one, which is how
        // Retry starts over.
        m_preflight.reset();
        const QString shown = m_shownAs.isEmpty() ? m_path : m_shownAs;
        Request request;
        request.path = shown;
        if (result.failure) {
            m_failure = result.failure;
            m_stage = Stage::AskingRetry;
            request.kind = Request::Kind::RetryOrCancel;
            request.failure = m_failure;
            ask(request);
            continue;
        }
        m_file = result.file;
        if (m_file->problemLine == 0) {
            end(Result::Kind::Checked);
            break;
        }
        m_stage = Stage::AskingFileCheck;
        request.kind = Request::Kind::FileCheck;
        request.problemLine = m_file->problemLine;
        request.problem = m_file->problem;
        ask(request);
    }
    m_inRun = false;
}

bool HexFileEntry::ask(const Request &request) {
    // Set before the signal, or an answer given from inside the slot would fail awaitsAnswer() and
    // be dropped.
    m_asked = true;
    emit requested(request);
    return m_answer.has_value();
}

void HexFileEntry::take(const Answer &answer) {
    switch (m_stage) {
    case Stage::Choosing:
        try {
            m_dialog.ShowOpenAnswered(answer.file);
        } catch (const Failure &failure) {
            m_failure = failure;
            end(Result::Kind::NotChosen);
            return;
        }
        m_path = m_dialog.FileName;
        m_stage = Stage::Reading;
        return;
    case Stage::AskingRetry:
        if (!answer.yes) {
            end(Result::Kind::Unreadable);
            return;
        }
        // The whole file again, from its first byte.
        m_stage = Stage::Reading;
        return;
    case Stage::AskingFileCheck:
        end(answer.yes ? Result::Kind::Checked : Result::Kind::Refused);
        return;
    case Stage::Reading:
        return;
    }
}

void HexFileEntry::answer(bool yes) {
    // A second answer to the same question is ignored, and so is a yes or no while the file dialog
    // is open.
    if (!awaitsAnswer() || m_stage == Stage::Choosing)
        return;
    m_answer = Answer{yes, {}};
    if (!m_inRun)
        run();
}

void HexFileEntry::answerFile(const QString &path) {
    if (!awaitsAnswer() || m_stage != Stage::Choosing)
        return;
    m_answer = Answer{!path.isEmpty(), path};
    if (!m_inRun)
        run();
}

void HexFileEntry::cancel() {
    if (!m_running)
        return;
    m_continue.stop();
    end(Result::Kind::Abandoned);
}

void HexFileEntry::end(Result::Kind kind) {
    m_running = false;
    m_asked = false;
    // The state is settled before the signal, so a receiver already sees isRunning() as false.
    m_answer.reset();
    m_continue.stop();
    Result result;
    result.kind = kind;
    result.path = m_shownAs.isEmpty() ? m_path : m_shownAs;
    result.file = m_file;
    result.failure = m_failure;
    // m_failure still holds an earlier failed read when a Retry then succeeded.
    if (kind == Result::Kind::Checked)
        result.failure.reset();
    emit finished(result);
}
