/*
 * Keeps a record of uploads, one JSON line for each that is recorded, and reads such lines back.
 * The upload's signals drive it: the phases fix the start time and the device, then the verdict
 * or, failing that, the end builds an entry and hands it to the writer's thread. m_inRun and
 * m_recorded, shared by the slots, keep a run from being written twice. A timer then watches the
 * hand-over and reports a line that could not be written.
 */
#include "uploadrecord.h"

#include "filenames.h"
#include "printable.h"
#include "version.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSysInfo>
#include <cmath>

#ifdef Q_OS_UNIX
#include <pwd.h>
#include <unistd.h>
#endif

namespace {

// The record's keys, in the order a line holds them.
namespace Key {
// toJsonLine and fromJson share these names, so a renamed key is no longer found in lines written
// before. For the start time or the outcome, such lines would be refused altogether.
const QString Started = QStringLiteral("started");
const QString Ended = QStringLiteral("ended");
const QString Seconds = QStringLiteral("seconds");
const QString User = QStringLiteral("user");
const QString Host = QStringLiteral("host");
const QString Version = QStringLiteral("version");
const QString Via = QStringLiteral("via");
const QString Port = QStringLiteral("port");
const QString Com = QStringLiteral("com");
const QString Address = QStringLiteral("address");
const QString Device = QStringLiteral("device");
const QString Manufacturer = QStringLiteral("manufacturer");
const QString SerialNumber = QStringLiteral("serial_number");
const QString File = QStringLiteral("file");
const QString FileSize = QStringLiteral("file_size");
const QString FileLines = QStringLiteral("file_lines");
const QString FileSha256 = QStringLiteral("file_sha256");
const QString Outcome = QStringLiteral("outcome");
const QString Why = QStringLiteral("why");
const QString FailureNumber = QStringLiteral("failure_number");
const QString Failure = QStringLiteral("failure");
const QString Reply = QStringLiteral("reply");
} // namespace Key

// How often a host hears whether a line it handed over could be written; a line takes well under one.
constexpr int PollMs = 20;

// On Unix the effective user's account name is taken, copied at once because getpwuid returns
// storage that a later call may overwrite. The environment variables serve other systems and an
// account the system cannot look up.
QString userName() {
#ifdef Q_OS_UNIX
    // The account the program runs as, whatever the environment says.
    if (const passwd *account = ::getpwuid(::geteuid()); account && account->pw_name)
        return QString::fromLocal8Bit(account->pw_name);
#endif
    const QString user = qEnvironmentVariable("USER");
    return user.isEmpty() ? qEnvironmentVariable("USERNAME") : user;
}

// Accepted has no reason and yields an empty string, which the record shows as null. The switch
// has no default, so a compiler can warn when a new verdict is not handled.
QString whyNotAccepted(ReplyVerdict reason) {
    switch (reason) {
    case ReplyVerdict::Rejected:
        return QStringLiteral("rejected");
    case ReplyVerdict::NoReply:
        return QStringLiteral("no reply");
    case ReplyVerdict::OnlyEcho:
        return QStringLiteral("only echo");
    case ReplyVerdict::Accepted:
        break;
    }
    return {};
}

// The reply is set even when it is empty: the record then holds "" and not null, which stays apart
// from an upload that never reached a verdict.
void setVerdict(RecordEntry &entry, const Upload::Verdict &verdict) {
    entry.outcome = verdict.accepted ? QStringLiteral("accepted") : QStringLiteral("not accepted");
    entry.why = verdict.accepted ? QString() : whyNotAccepted(verdict.reason);
    entry.reply = verdict.reply;
}

void setFailure(RecordEntry &entry, const Failure &failure) {
    entry.outcome = QStringLiteral("failed");
    entry.failureNumber = failure.number();
    entry.failure = failure.description();
}

// Translates how the upload ended into the record's outcome words. A verdict is recorded in full,
// while an interruption gets its word alone, without the failure that may have come before it.
void setEnding(RecordEntry &entry, const Upload::Outcome &outcome) {
    switch (outcome.ending) {
    case Upload::Ending::Accepted:
    case Upload::Ending::NotAccepted:
        if (outcome.verdict)
            setVerdict(entry, *outcome.verdict);
        return;
    case Upload::Ending::NoFile:
    case Upload::Ending::GivenUp:
        // Giving up after a failure counts as "failed", with the failure's number and text,
        // because the failure is what ended the upload. "cancelled" is left for an ending without
        // one.
        if (outcome.failure) {
            setFailure(entry, outcome.failure->failure);
        } else {
            entry.outcome = QStringLiteral("cancelled");
            if (outcome.fileCheckRefused)
                entry.why = QStringLiteral("file check");
        }
        return;
    case Upload::Ending::Interrupted:
        entry.outcome = QStringLiteral("interrupted");
        return;
    }
}

// An empty text becomes null. Reading null back gives an empty string again, so the round trip
// loses nothing.
QJsonValue text(const QString &value) {
    // A file name's bytes that are not UTF-8 would make the line invalid JSON.
    return value.isEmpty() ? QJsonValue() : QJsonValue(FileNames::shown(value));
}

// UTC with milliseconds, so lines from hosts in different time zones compare directly. fromJson
// parses this same format.
QString timeText(const QDateTime &time) {
    return time.toUTC().toString(Qt::ISODateWithMs);
}

} // namespace

// Builds the line by hand from an ordered list, and every key is written even when its value is
// unknown: null then marks the gap. The sentinels for unknown are 0 for com and failureNumber and
// -1 for the file's size and lines, and fromJson turns null back into the same sentinels.
QByteArray RecordEntry::toJsonLine() const {
    const auto nullable = [](bool known, const QJsonValue &value) { return known ? value : QJsonValue(); };
    // Milliseconds to seconds: 83250 ms gives 83.25. A missing start or end gives 0, not null.
    const double seconds =
        started.isValid() && ended.isValid() ? std::round(double(started.msecsTo(ended))) / 1000.0 : 0.0;
    const QList<QPair<QString, QJsonValue>> members{
        {Key::Started, timeText(started)},
        {Key::Ended, timeText(ended)},
        {Key::Seconds, seconds},
        {Key::User, text(user)},
        {Key::Host, text(host)},
        {Key::Version, text(version)},
        {Key::Via, text(via)},
        {Key::Port, text(port)},
        {Key::Com, nullable(com > 0, com)},
        {Key::Address, text(address)},
        {Key::Device, text(device)},
        {Key::Manufacturer, text(manufacturer)},
        {Key::SerialNumber, text(serialNumber)},
        {Key::File, text(file)},
        {Key::FileSize, nullable(fileSize >= 0, fileSize)},
        {Key::FileLines, nullable(fileLines >= 0, fileLines)},
        {Key::FileSha256, text(fileSha256)},
        {Key::Outcome, outcome},
        {Key::Why, text(why)},
        {Key::FailureNumber, nullable(failureNumber != 0, failureNumber)},
        {Key::Failure, text(failure)},
        {Key::Reply, reply ? QJsonValue(*reply) : QJsonValue()},
    };
    // Written member by member: QJsonObject would sort the keys, and a line reads best in this order.
    const auto json = [](const QJsonValue &value) {
        // QJsonDocument holds only an array or an object, so a single value is wrapped in an array
        // and the brackets are cut off again: ["COM3"] becomes "COM3" with its quotes and escapes
        // in place.
        const QByteArray array = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
        return array.mid(1, array.size() - 2);
    };
    QByteArray line = "{";
    for (const auto &[key, value] : members) {
        // Only the opening brace is there before the first member, so a size above 1 means a comma
        // is due.
        if (line.size() > 1)
            line += ',';
        line += json(key) + ':' + json(value);
    }
    // The JSON writer escapes a line break inside a value, so the newline added here ends the
    // record.
    return Printable::escapedJson(line) + "}\n";
}

// Reads one line back. Only a valid start time and an outcome are demanded; a missing or mistyped
// member falls back to its default, so lines with fewer keys still load. On refusal the result is
// empty and the reason goes to why, which may be null.
std::optional<RecordEntry> RecordEntry::fromJson(QByteArrayView line, QString *why) {
    const auto refuse = [why](const QString &reason) -> std::optional<RecordEntry> {
        if (why)
            *why = reason;
        return std::nullopt;
    };
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(line.toByteArray(), &error);
    if (error.error != QJsonParseError::NoError)
        return refuse(
            QStringLiteral("not JSON (%1 at character %2)").arg(error.errorString()).arg(error.offset));
    if (!document.isObject())
        return refuse(QStringLiteral("not a JSON object"));
    const QJsonObject o = document.object();
    RecordEntry entry;
    entry.started = QDateTime::fromString(o.value(Key::Started).toString(), Qt::ISODateWithMs);
    entry.outcome = o.value(Key::Outcome).toString();
    // The start time is checked before its conversion to UTC below, and these two members are what
    // tells a record from other JSON objects.
    if (!entry.started.isValid() || entry.outcome.isEmpty())
        return refuse(QStringLiteral("not an upload record (no start time or outcome)"));
    entry.started = entry.started.toUTC();
    entry.ended = QDateTime::fromString(o.value(Key::Ended).toString(), Qt::ISODateWithMs).toUTC();
    entry.user = o.value(Key::User).toString();
    entry.host = o.value(Key::Host).toString();
    entry.version = o.value(Key::Version).toString();
    entry.via = o.value(Key::Via).toString();
    entry.port = o.value(Key::Port).toString();
    entry.com = o.value(Key::Com).toInt();
    entry.address = o.value(Key::Address).toString();
    entry.device = o.value(Key::Device).toString();
    entry.manufacturer = o.value(Key::Manufacturer).toString();
    entry.serialNumber = o.value(Key::SerialNumber).toString();
    entry.file = o.value(Key::File).toString();
    // JSON numbers are doubles here, exact for whole numbers up to 2^53. The isDouble test keeps
    // null or a missing key at -1, where a plain conversion would give 0, the size of an empty
    // file.
    entry.fileSize = o.value(Key::FileSize).isDouble() ? qint64(o.value(Key::FileSize).toDouble()) : -1;
    entry.fileLines = o.value(Key::FileLines).isDouble() ? o.value(Key::FileLines).toInt() : -1;
    entry.fileSha256 = o.value(Key::FileSha256).toString();
    entry.why = o.value(Key::Why).toString();
    entry.failureNumber = o.value(Key::FailureNumber).toInt();
    entry.failure = o.value(Key::Failure).toString();
    // Null leaves the reply unset, while "" sets it to an empty text, matching what toJsonLine
    // wrote.
    if (o.value(Key::Reply).isString())
        entry.reply = o.value(Key::Reply).toString();
    return entry;
}

// The upload is held by reference and read again in the slots, so it must outlive their use. The
// timer is only set up here; write starts it once there is a line to watch.
UploadRecord::UploadRecord(Upload &upload, Via via, QObject *parent)
    : QObject(parent), m_upload(upload), m_via(via) {
    m_poll.setInterval(PollMs);
    connect(&m_poll, &QTimer::timeout, this, &UploadRecord::poll);
    connect(&upload, &Upload::phaseChanged, this, &UploadRecord::phaseChanged);
    connect(&upload, &Upload::verdictGiven, this, &UploadRecord::verdictGiven);
    connect(&upload, &Upload::finished, this, &UploadRecord::finished);
}

UploadRecord::~UploadRecord() = default;

// Whichever signal comes first opens the run and clears what the last one left, so the slots call
// this before anything else. Later calls in the same run change nothing. Dropping m_device gives
// up only this object's share; a line still queued holds its own.
void UploadRecord::ensureRun() {
    if (m_inRun)
        return;
    m_inRun = true;
    m_recorded = false;
    m_started = QDateTime();
    m_address.clear();
    m_device.reset();
}

void UploadRecord::phaseChanged(Upload::Phase phase) {
    ensureRun();
    // The upload has set out once its file is chosen: the time before is the operator's in the dialog.
    if (!m_started.isValid() && int(phase) >= int(Upload::Phase::CheckingFile))
        m_started = QDateTime::currentDateTimeUtc();
    // What the device is, while it is there: a cable pulled mid-stream takes it out of the system's list.
    if (phase == Upload::Phase::Opening)
        lookUpDevice(m_upload.port().resolvedAddress());
}

// Asks for the device's details on the writer's thread, so a slow look-up does not hold up the
// upload. Each look-up gets a fresh Details object shared with the posted job; this thread must
// not read its contents, as the job may still be filling it. An empty address leaves no device,
// and its members end up null.
void UploadRecord::lookUpDevice(const QString &address) {
    m_address = address;
    m_device.reset();
    if (address.isEmpty())
        return;
    m_device = std::make_shared<PortInfo::Details>();
    RecordWriter::post([address, device = m_device] { *device = PortInfo().details(address); });
}

// Writes at the verdict without waiting for the end. The finished signal that follows then finds
// m_recorded set and adds no second line.
void UploadRecord::verdictGiven(const Upload::Verdict &verdict) {
    ensureRun();
    if (m_recorded)
        return;
    RecordEntry line = entry(m_upload.port(), m_upload.filePath(), m_upload.file());
    setVerdict(line, verdict);
    write(line);
}

void UploadRecord::finished(const Upload::Outcome &outcome) {
    ensureRun();
    // Closed before the early return below, so the next upload starts with fresh values even when
    // this one leaves no line.
    m_inRun = false;
    // No file chosen, no firmware sent anywhere: nothing to keep.
    if (m_recorded || (m_upload.filePath().isEmpty() && !m_upload.file()))
        return;
    RecordEntry line = entry(m_upload.port(), m_upload.filePath(), m_upload.file());
    setEnding(line, outcome);
    write(line);
}

// Records an upload that ended without running, so no signal supplied its values. The start is set
// to now, which makes the duration practically 0, and the look-up is posted before write so that
// the line finds this port's device and not the previous one's.
void UploadRecord::endedBeforeStart(const Port &port, const QString &path,
                                    std::shared_ptr<const HexFile> file, const Upload::Outcome &outcome) {
    m_inRun = false;
    m_started = QDateTime::currentDateTimeUtc();
    lookUpDevice(port.resolvedAddress());
    RecordEntry line = entry(port, path, file);
    setEnding(line, outcome);
    write(line);
}

// Leaves a line for an upload still running when the program closes. Its outcome "closed" comes
// from nowhere else, and since write sets m_recorded, an end signalled afterwards adds nothing.
void UploadRecord::programEnding() {
    if (!m_inRun || m_recorded || !m_upload.isRunning() ||
        (m_upload.filePath().isEmpty() && !m_upload.file()))
        return;
    RecordEntry line = entry(m_upload.port(), m_upload.filePath(), m_upload.file());
    line.outcome = QStringLiteral("closed");
    write(line);
}

// Fills in what is common to all endings; the caller must still set the outcome, because fromJson
// refuses a line without one. The device's names are added later, on the writer's thread.
RecordEntry UploadRecord::entry(const Port &port, const QString &path,
                                const std::shared_ptr<const HexFile> &file) const {
    // Looked up once, for the first entry, and kept for the life of the program.
    static const QString user = userName();
    RecordEntry line;
    line.ended = QDateTime::currentDateTimeUtc();
    // With no start noted, the end stands in, so the line stays readable and shows 0 seconds.
    line.started = m_started.isValid() ? m_started : line.ended;
    line.user = user;
    line.host = QSysInfo::machineHostName();
    line.version = QString::fromLatin1(Version::ProductVersion);
    line.via = m_via == Via::Window ? QStringLiteral("window") : QStringLiteral("terminal");
    line.port = port.name();
    // A port not given by number leaves 0, which is written as null.
    line.com = port.byNumber() ? port.number : 0;
    // The address noted when the port was opened wins, since resolving it again at the end could
    // give another one.
    line.address = m_address.isEmpty() ? port.resolvedAddress() : m_address;
    // What the upload read, never the file again: that is what went to the instrument.
    line.file = file ? file->path : path;
    if (file) {
        line.fileSize = file->size;
        line.fileLines = file->lines();
        line.fileSha256 = QString::fromLatin1(file->sha256.toHex());
    }
    return line;
}

// Hands the line over and returns without waiting for the disk. m_recorded is set first, so the
// run counts as recorded even if the writing fails later. m_write keeps the latest hand-over only,
// and poll, problem and isWriting answer for that one.
void UploadRecord::write(const RecordEntry &entry) {
    m_recorded = true;
    // On the writer's thread, after the device's look-up.
    m_write = RecordWriter::append(RecordFile(), [entry = entry, device = m_device]() mutable {
        if (device) {
            entry.device = device->product;
            entry.manufacturer = device->manufacturer;
            entry.serialNumber = device->serialNumber;
        }
        return entry.toJsonLine();
    });
    m_poll.start();
}

void UploadRecord::poll() {
    if (!m_write || m_write->state() == RecordWrite::State::Waiting)
        return;
    // Stopped before the signal goes out: a slot that leads to another write restarts the timer,
    // and stopping afterwards would leave that line unwatched.
    m_poll.stop();
    if (m_write->state() == RecordWrite::State::Failed)
        emit notWritten(m_write->problem());
}

// A default problem is returned while nothing has been handed over yet.
RecordProblem UploadRecord::problem() const {
    return m_write ? m_write->problem() : RecordProblem{};
}

// Asks the hand-over itself and not the timer, so the answer is current even between two polls.
bool UploadRecord::isWriting() const {
    return m_write && m_write->state() == RecordWrite::State::Waiting;
}
