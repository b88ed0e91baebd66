/*
 * Follows an upload's signals and hands at most one line per run to the record's writer thread. A
 * run opens in ensureRun(), gathers its start, failures, retries and device, and is written at its
 * verdict, its end or the program's closing, whichever comes first; m_recorded holds back the
 * later ones. Starts that fail before the upload runs go through startedNow() instead. RecordEntry
 * turns a line into JSON and back, and fieldProblem() holds a stored line against the form
 * toJsonLine() gives it.
 */
#include "uploadrecord.h"

#include "deviceaccess.h"
#include "filenames.h"
#include "portmap.h"
#include "printable.h"
#include "uploadwords.h"
#include "version.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSysInfo>
#include <algorithm>
#include <cmath>

namespace {

// The record's keys, in the order a line holds them.
namespace Key {
// These names are the stored format: toJsonLine() writes them and fromJson() and fieldProblem()
// look them up, so renaming one makes lines already on disk unreadable in that member.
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
const QString Retries = QStringLiteral("retries");
const QString Failures = QStringLiteral("failures");
// In a line the tags stand right after "via"; members() and toJsonLine() set the order, not this
// list.
const QString Tags = QStringLiteral("tags");
const QString PreviousSha256 = QStringLiteral("previous_sha256");
// Each failure met.
const QString Number = QStringLiteral("number");
const QString Step = QStringLiteral("step");
const QString Phase = QStringLiteral("phase");
const QString At = QStringLiteral("at");
} // namespace Key

// Who wrote a line. The words for outcomes and reasons are UploadWords', shared with the terminal.
namespace Word {
const QString Window = QStringLiteral("window");
const QString Terminal = QStringLiteral("terminal");
} // namespace Word

// The phase of a failure met before the upload ran: the file could not be read.
const QString CheckingFile = QStringLiteral("checking file");

// kindProblem() builds its list of known phase words from this one. A phase added to Upload must
// be added here and in phaseWord(), or lines with a failure in that phase are refused when
// checked.
const QList<Upload::Phase> &allPhases() {
    static const QList<Upload::Phase> phases{Upload::Phase::Idle,          Upload::Phase::Opening,
                                             Upload::Phase::WaitingAfterP, Upload::Phase::Counting,
                                             Upload::Phase::Sending,       Upload::Phase::Settling,
                                             Upload::Phase::Verifying,     Upload::Phase::AwaitingVerdict};
    return phases;
}

// How often a host hears whether a line it handed over could be written; a line takes well under one.
constexpr int PollMs = 20;

// The reason is cleared for an accepted upload and so becomes null in the line; the reply is kept
// either way.
void setVerdict(RecordEntry &entry, const Upload::Verdict &verdict) {
    entry.outcome = verdict.accepted ? UploadWords::Accepted : UploadWords::NotAccepted;
    entry.why = verdict.accepted ? QString() : UploadWords::reason(verdict.reason);
    entry.reply = verdict.reply;
}

// Sets the failure that ended the upload. The ones met on the way are in `failures`, which this
// leaves alone.
void setFailure(RecordEntry &entry, const Failure &failure) {
    entry.outcome = UploadWords::Failed;
    entry.failureNumber = failure.number();
    entry.failure = failure.description();
}

// Maps how the upload ended to the outcome's words. The switch has no default, so a compiler that
// warns about unhandled enum values can point here when an ending is added.
void setEnding(RecordEntry &entry, const Upload::Outcome &outcome) {
    switch (outcome.ending) {
    case Upload::Ending::Accepted:
    case Upload::Ending::NotAccepted:
        if (outcome.verdict)
            setVerdict(entry, *outcome.verdict);
        return;
    case Upload::Ending::NoFile:
    case Upload::Ending::GivenUp:
        // The same two endings give "failed" or "cancelled": with a failure reported it is the
        // failure that counts, without one the upload was called off.
        if (outcome.failure) {
            setFailure(entry, outcome.failure->failure);
        } else {
            entry.outcome = UploadWords::Cancelled;
        }
        return;
    case Upload::Ending::Interrupted:
        entry.outcome = UploadWords::Interrupted;
        return;
    }
}

// Empty text is stored as null, not as "". fromJson() reads null back as an empty string, so the
// two agree.
QJsonValue text(const QString &value) {
    // A file name's bytes that are not UTF-8 would make the line invalid JSON.
    return value.isEmpty() ? QJsonValue() : QJsonValue(FileNames::shown(value));
}

// Converting to UTC first gives the text its closing "Z", which kindProblem() insists on:
// 14:00:00.250 at two hours east of UTC is stored as 12:00:00.250Z.
QString timeText(const QDateTime &time) {
    return time.toUTC().toString(Qt::ISODateWithMs);
}

QDateTime timeFrom(const QJsonValue &value) {
    return QDateTime::fromString(value.toString(), Qt::ISODateWithMs).toUTC();
}

// Anything that is not a number is refused by isDouble(), whatever the range. 3.0 passes as 3,
// while 3.5 fails because its floor is 3.
bool isWholeNumber(const QJsonValue &value, double lowest, double highest) {
    const double n = value.toDouble(-1);
    return value.isDouble() && std::floor(n) == n && n >= lowest && n <= highest;
}

// How a member's value must look, as the program writes it.
enum class Kind {
    Text,
    Time,
    Seconds,
    Via,
    Com,
    Count,
    Sha256,
    Outcome,
    Why,
    Number,
    Tags,
    Failures,
    Retries
};

// What is wrong with a member's value; empty when it is as written.
QString kindProblem(Kind kind, const QJsonValue &value) {
    static const QRegularExpression sha256(QStringLiteral("^[0-9a-f]{64}$"));
    // The "Z" is asked for separately because a time with another offset, or with none, would
    // parse as valid too.
    const auto time = [](const QJsonValue &v) {
        return v.isString() && v.toString().endsWith(QLatin1Char('Z')) &&
               QDateTime::fromString(v.toString(), Qt::ISODateWithMs).isValid();
    };
    constexpr double Many = 9007199254740991.0; // the largest whole number a JSON reader keeps exactly
    switch (kind) {
    case Kind::Text:
        return value.isNull() || value.isString() ? QString() : QStringLiteral("is not text");
    case Kind::Time:
        return time(value) ? QString() : QStringLiteral("is not a time in UTC");
    case Kind::Seconds:
        return value.isDouble() && value.toDouble() >= 0 ? QString() : QStringLiteral("is not a duration");
    case Kind::Via:
        return value == Word::Window || value == Word::Terminal
                   ? QString()
                   : QStringLiteral("is neither window nor terminal");
    case Kind::Com:
        // Null stands for a port that was not given by number; toJsonLine() writes it for 0, so 0
        // itself is refused here.
        return value.isNull() || isWholeNumber(value, 1, 32767) ? QString()
                                                                : QStringLiteral("is no COM number");
    case Kind::Count:
        return value.isNull() || isWholeNumber(value, 0, Many) ? QString() : QStringLiteral("is no count");
    case Kind::Sha256:
        return value.isNull() || sha256.match(value.toString()).hasMatch() ? QString()
                                                                           : QStringLiteral("is no SHA-256");
    case Kind::Outcome:
        // toString() gives an empty string for a value that is not text, so isString() is checked
        // as well and does not leave the answer to the word list.
        return RecordEntry::outcomeWords().contains(value.toString()) && value.isString()
                   ? QString()
                   : QStringLiteral("is no outcome");
    case Kind::Why:
        return value.isNull() || UploadWords::reasons().contains(value.toString())
                   ? QString()
                   : QStringLiteral("is no reason");
    case Kind::Number:
        // Starts at 1 because toJsonLine() writes a missing failure number, 0, as null.
        return value.isNull() || isWholeNumber(value, 1, Many) ? QString()
                                                               : QStringLiteral("is no failure number");
    case Kind::Retries:
        return isWholeNumber(value, 0, Many) ? QString() : QStringLiteral("is no count");
    case Kind::Tags: {
        if (!value.isObject())
            return QStringLiteral("is not an object");
        const QJsonObject tags = value.toObject();
        // The same key rule and length limit as for a tag that is read from the settings, so a tag
        // accepted there is not refused here for its key.
        for (auto it = tags.begin(); it != tags.end(); ++it) {
            if (!RecordTag::isKey(it.key()) || !it.value().isString() ||
                it.value().toString().size() > RecordTag::LongestValue)
                return QStringLiteral("holds a tag this program would not write");
        }
        return {};
    }
    case Kind::Failures: {
        if (!value.isArray())
            return QStringLiteral("is not a list");
        // The upload once chose its file itself: lines from then may name those phases too.
        QStringList phases{CheckingFile, QStringLiteral("starting"), QStringLiteral("choosing file")};
        for (const Upload::Phase phase : allPhases())
            phases << RecordEntry::phaseWord(phase);
        for (const QJsonValue &item : value.toArray()) {
            // An item that is not an object turns into an empty one, and isObject() then refuses
            // it. With exactly four members and all four checked, there is no room for an unknown
            // fifth. The step may be 0, which is what a failure before the upload ran is given.
            const QJsonObject failure = item.toObject();
            if (!item.isObject() || failure.size() != 4 ||
                !isWholeNumber(failure.value(Key::Number), 1, Many) ||
                !isWholeNumber(failure.value(Key::Step), 0, Many) ||
                !phases.contains(failure.value(Key::Phase).toString()) || !time(failure.value(Key::At)))
                return QStringLiteral("holds a failure this program would not write");
        }
        return {};
    }
    }
    return {};
}

// Every member a line holds, in the order it holds them, with its kind.
const QList<QPair<QString, Kind>> &members() {
    static const QList<QPair<QString, Kind>> list{
        {Key::Started, Kind::Time},
        {Key::Ended, Kind::Time},
        {Key::Seconds, Kind::Seconds},
        {Key::User, Kind::Text},
        {Key::Host, Kind::Text},
        {Key::Version, Kind::Text},
        {Key::Via, Kind::Via},
        {Key::Tags, Kind::Tags},
        {Key::Port, Kind::Text},
        {Key::Com, Kind::Com},
        {Key::Address, Kind::Text},
        {Key::Device, Kind::Text},
        {Key::Manufacturer, Kind::Text},
        {Key::SerialNumber, Kind::Text},
        {Key::File, Kind::Text},
        {Key::FileSize, Kind::Count},
        {Key::FileLines, Kind::Count},
        {Key::FileSha256, Kind::Sha256},
        {Key::Outcome, Kind::Outcome},
        {Key::Why, Kind::Why},
        {Key::FailureNumber, Kind::Number},
        {Key::Failure, Kind::Text},
        {Key::Reply, Kind::Text},
        {Key::Retries, Kind::Retries},
        {Key::Failures, Kind::Failures},
        {Key::PreviousSha256, Kind::Sha256},
    };
    return list;
}

// Members a line written before these were added may lack.
bool isNewer(const QString &key) {
    return key == Key::Tags || key == Key::Retries || key == Key::Failures || key == Key::PreviousSha256;
}

} // namespace

const QStringList &RecordEntry::outcomeWords() {
    return UploadWords::outcomes();
}

// These words are stored in the record and checked by kindProblem(), so changing one makes older
// lines with that phase fail the check.
QString RecordEntry::phaseWord(Upload::Phase phase) {
    switch (phase) {
    case Upload::Phase::Idle:
        return QStringLiteral("idle");
    case Upload::Phase::Opening:
        return QStringLiteral("opening");
    case Upload::Phase::WaitingAfterP:
        return QStringLiteral("waiting after P");
    case Upload::Phase::Counting:
        return QStringLiteral("counting");
    case Upload::Phase::Sending:
        return QStringLiteral("sending");
    case Upload::Phase::Settling:
        return QStringLiteral("settling");
    case Upload::Phase::Verifying:
        return QStringLiteral("verifying");
    case Upload::Phase::AwaitingVerdict:
        return QStringLiteral("awaiting verdict");
    }
    return {};
}

// Checks in this order: valid JSON, no unknown member, no missing one, each value's form, then the
// times against each other. The first problem found is returned, and an empty string means there
// is none. Unlike fromJson(), which fills gaps with defaults, it accepts just the form the program
// writes.
QString RecordEntry::fieldProblem(QByteArrayView line) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(line.toByteArray(), &error);
    if (error.error != QJsonParseError::NoError)
        return QStringLiteral("not JSON (%1 at character %2)").arg(error.errorString()).arg(error.offset);
    if (!document.isObject())
        return QStringLiteral("not a JSON object");
    const QJsonObject o = document.object();
    for (auto it = o.begin(); it != o.end(); ++it) {
        const bool known = std::any_of(members().cbegin(), members().cend(),
                                       [&](const QPair<QString, Kind> &m) { return m.first == it.key(); });
        if (!known)
            return QStringLiteral("holds \"%1\", which this program never writes").arg(it.key().left(40));
    }
    // The key's presence counts, not its value: the first line of a record has it as null and is
    // chained all the same.
    const bool chained = o.contains(Key::PreviousSha256);
    for (const auto &[key, kind] : members()) {
        if (!o.contains(key)) {
            // A line without "previous_sha256" may lack "tags", "retries" or "failures" too; a
            // line with it must hold every member.
            if (chained || !isNewer(key))
                return QStringLiteral("has no \"%1\"").arg(key);
            continue;
        }
        if (const QString wrong = kindProblem(kind, o.value(key)); !wrong.isEmpty())
            return QStringLiteral("\"%1\" %2").arg(key, wrong);
    }
    // Both times passed the Time check above, so they are valid and can be compared.
    const QDateTime started = timeFrom(o.value(Key::Started));
    const QDateTime ended = timeFrom(o.value(Key::Ended));
    if (ended < started)
        return QStringLiteral("\"ended\" is before \"started\"");
    // "seconds" is a decimal fraction of whole milliseconds, so it is compared with a margin of
    // half a millisecond for floating-point error. From 10:00:00.000 to 10:00:12.345 is 12345 ms;
    // 12.345 passes and 12.346, one millisecond off, does not.
    if (std::abs(o.value(Key::Seconds).toDouble() * 1000 - double(started.msecsTo(ended))) >= 0.5)
        return QStringLiteral("\"seconds\" is not the time from \"started\" to \"ended\"");
    return {};
}

// Makes the whole line with its closing line feed, which RecordFile::append() asks for.
// previousSha256 must be set before the call, since it becomes part of the line and so of the hash
// the next line stores.
QByteArray RecordEntry::toJsonLine() const {
    // Tells "not known" apart from a real number: a file size of -1 becomes null, while 0 stays 0
    // for an empty file.
    const auto nullable = [](bool known, const QJsonValue &value) { return known ? value : QJsonValue(); };
    // Zero when either time is missing, so the member is a number in any case, as its kind
    // demands.
    const double seconds =
        started.isValid() && ended.isValid() ? std::round(double(started.msecsTo(ended))) / 1000.0 : 0.0;
    QJsonObject tagObject;
    for (auto it = tags.cbegin(); it != tags.cend(); ++it)
        tagObject.insert(it.key(), FileNames::shown(it.value()));
    QJsonArray failureList;
    for (const FailureMet &met : failures)
        failureList.append(QJsonObject{{Key::Number, met.number},
                                       {Key::Step, met.step},
                                       {Key::Phase, met.phase},
                                       {Key::At, timeText(met.at)}});
    // All members are listed whether known or not; what is unknown is written as null and not left
    // out, because fieldProblem() refuses a chained line that lacks a member.
    const QList<QPair<QString, QJsonValue>> members{
        {Key::Started, timeText(started)},
        {Key::Ended, timeText(ended)},
        {Key::Seconds, seconds},
        {Key::User, text(user)},
        {Key::Host, text(host)},
        {Key::Version, text(version)},
        {Key::Via, text(via)},
        {Key::Tags, tagObject},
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
        {Key::Retries, retries},
        {Key::Failures, failureList},
        {Key::PreviousSha256, text(previousSha256)},
    };
    // Written member by member: QJsonObject would sort the keys, and a line reads best in this order.
    const auto json = [](const QJsonValue &value) {
        // A QJsonDocument holds an array or an object, not a bare value, so the value is put in a
        // list of one and the brackets are cut off: ["COM3"] becomes "COM3" with its quotes and
        // escapes in place.
        const QByteArray array = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
        return array.mid(1, array.size() - 2);
    };
    QByteArray line = "{";
    for (const auto &[key, value] : members) {
        // The line starts as "{", one character long, so the first member gets no comma and each
        // later one does.
        if (line.size() > 1)
            line += ',';
        line += json(key) + ':' + json(value);
    }
    return Printable::escapedJson(line) + "}\n";
}

// Reads a line for use, not for checking: a start time and an outcome are enough, and a member
// that is missing or of another type falls back to its default. Older lines can be read this way.
// When it returns nothing, the reason is in `why`, if the caller gave one.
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
    if (!entry.started.isValid() || entry.outcome.isEmpty())
        return refuse(QStringLiteral("not an upload record (no start time or outcome)"));
    entry.started = entry.started.toUTC();
    // May be invalid when the line has no readable end; that alone does not refuse it.
    entry.ended = QDateTime::fromString(o.value(Key::Ended).toString(), Qt::ISODateWithMs).toUTC();
    entry.user = o.value(Key::User).toString();
    entry.host = o.value(Key::Host).toString();
    entry.version = o.value(Key::Version).toString();
    entry.via = o.value(Key::Via).toString();
    entry.port = o.value(Key::Port).toString();
    // Null reads as 0, the value that means "no COM number" when a line is written.
    entry.com = o.value(Key::Com).toInt();
    entry.address = o.value(Key::Address).toString();
    entry.device = o.value(Key::Device).toString();
    entry.manufacturer = o.value(Key::Manufacturer).toString();
    entry.serialNumber = o.value(Key::SerialNumber).toString();
    entry.file = o.value(Key::File).toString();
    // Null must not read as 0, which is the size of an empty file, so -1 marks an unknown size.
    // The line count below follows the same rule.
    entry.fileSize = o.value(Key::FileSize).isDouble() ? qint64(o.value(Key::FileSize).toDouble()) : -1;
    entry.fileLines = o.value(Key::FileLines).isDouble() ? o.value(Key::FileLines).toInt() : -1;
    entry.fileSha256 = o.value(Key::FileSha256).toString();
    entry.why = o.value(Key::Why).toString();
    entry.failureNumber = o.value(Key::FailureNumber).toInt();
    entry.failure = o.value(Key::Failure).toString();
    // `reply` stays unset for null, so "no reply" and an empty reply remain two different things,
    // as toJsonLine() writes them.
    if (o.value(Key::Reply).isString())
        entry.reply = o.value(Key::Reply).toString();
    const QJsonObject tags = o.value(Key::Tags).toObject();
    for (auto it = tags.begin(); it != tags.end(); ++it)
        entry.tags.insert(it.key(), it.value().toString());
    entry.retries = o.value(Key::Retries).toInt();
    for (const QJsonValue &item : o.value(Key::Failures).toArray()) {
        const QJsonObject failure = item.toObject();
        entry.failures.append({failure.value(Key::Number).toInt(), failure.value(Key::Step).toInt(),
                               failure.value(Key::Phase).toString(), timeFrom(failure.value(Key::At))});
    }
    // Kept apart from previousSha256, because that is empty both in a record's first chained line
    // and in a line made without the chain.
    entry.chained = o.contains(Key::PreviousSha256);
    entry.previousSha256 = o.value(Key::PreviousSha256).toString();
    return entry;
}

// Connects to the signals for the upload's whole life, so one object serves many runs. The upload
// is used by reference and has to exist whenever programEnding() is called.
UploadRecord::UploadRecord(Upload &upload, Via via, QObject *parent)
    : QObject(parent), m_upload(upload), m_via(via) {
    m_poll.setInterval(PollMs);
    connect(&m_poll, &QTimer::timeout, this, &UploadRecord::poll);
    connect(&upload, &Upload::phaseChanged, this, &UploadRecord::phaseChanged);
    connect(&upload, &Upload::verdictGiven, this, &UploadRecord::verdictGiven);
    connect(&upload, &Upload::failed, this, &UploadRecord::failureMet);
    // Counts for the current run; ensureRun() sets it back to 0 when the next one starts.
    connect(&upload, &Upload::retrying, this, [this] { ++m_retries; });
    connect(&upload, &Upload::finished, this, &UploadRecord::finished);
}

UploadRecord::~UploadRecord() = default;

// The handlers for phases, failures, verdicts and the end all call this first, so whichever signal
// comes first clears what the last run left. Until finished() or startedNow() ends the run,
// further calls change nothing.
void UploadRecord::ensureRun() {
    if (m_inRun)
        return;
    m_inRun = true;
    m_recorded = false;
    m_started = QDateTime();
    m_failures.clear();
    m_retries = 0;
    m_address.clear();
    m_device.reset();
}

void UploadRecord::phaseChanged(Upload::Phase phase) {
    ensureRun();
    // Set once per run, at the first phase that is not Idle, so a retry that opens the port again
    // keeps the original start and the duration covers all attempts.
    if (!m_started.isValid() && phase != Upload::Phase::Idle)
        m_started = QDateTime::currentDateTimeUtc();
    // What the device is, while it is there: a cable pulled mid-stream takes it out of the system's list.
    if (phase == Upload::Phase::Opening)
        lookUpDevice(m_upload.port().resolvedAddress());
}

// The address is noted at once, but the details are asked for on the writer's thread, because the
// system may take a while to answer.
void UploadRecord::lookUpDevice(const QString &address) {
    m_address = address;
    m_device.reset();
    if (address.isEmpty())
        return;
    // Each look-up gets a new object. A job still waiting from an earlier attempt holds the old
    // one and fills that, so it cannot overwrite the details of this attempt.
    m_device = std::make_shared<PortInfo::Details>();
    RecordWriter::post([address, device = m_device] { *device = PortInfo().details(address); });
}

// Adds to the list of failures met and writes nothing: the upload may still retry and succeed. The
// line follows at the verdict or the end.
void UploadRecord::failureMet(const Upload::FailureReport &report) {
    ensureRun();
    m_failures.append({report.failure.number(), report.step, RecordEntry::phaseWord(report.phase),
                       QDateTime::currentDateTimeUtc()});
}

// The line is written as soon as the verdict is there, so its end time is the verdict's.
// finished() still comes later to close the run, and finds m_recorded set.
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
    // Cleared before the early return below, so that the next signal starts a fresh run even when
    // this one left no line.
    m_inRun = false;
    // No file chosen, no firmware sent anywhere: nothing to keep.
    if (m_recorded || (m_upload.filePath().isEmpty() && !m_upload.file()))
        return;
    RecordEntry line = entry(m_upload.port(), m_upload.filePath(), m_upload.file());
    setEnding(line, outcome);
    write(line);
}

// Sets up a line for a start that never reached the upload's signals. It ends any open run and
// resets what entry() reads, so nothing of an earlier upload gets into the line. The caller sets
// the outcome and calls write().
RecordEntry UploadRecord::startedNow(const Port &port, const QString &path,
                                     const std::shared_ptr<const HexFile> &file,
                                     const std::optional<Failure> &failure, const QString &phase) {
    m_inRun = false;
    m_started = QDateTime::currentDateTimeUtc();
    m_failures.clear();
    m_retries = 0;
    // The failure carries the start time and step 0. It is listed here even when the outcome turns
    // out not to be "failed", as in fileRefused().
    if (failure)
        m_failures.append({failure->number(), 0, phase, m_started});
    // Must come before the caller's write(): the look-up then stands ahead of the line in the
    // writer's queue, and write() takes the new m_device with it.
    lookUpDevice(port.resolvedAddress());
    return entry(port, path, file);
}

void UploadRecord::portFailed(const Port &port, std::shared_ptr<const HexFile> file, const Failure &failure) {
    // `file` may be null, in which case the line has no path, size or hash.
    RecordEntry line = startedNow(port, file ? file->path : QString(), file, failure,
                                  RecordEntry::phaseWord(Upload::Phase::Opening));
    setFailure(line, failure);
    write(line);
}

void UploadRecord::interruptedBeforeStart(const Port &port, std::shared_ptr<const HexFile> file) {
    RecordEntry line = startedNow(port, file ? file->path : QString(), file);
    line.outcome = UploadWords::Interrupted;
    write(line);
}

void UploadRecord::fileRefused(const Port &port, const HexFileEntry::Result &file) {
    RecordEntry line = startedNow(port, file.path, file.file, file.failure, CheckingFile);
    // A file that was turned down counts as cancelled with the file check as the reason, even if a
    // failure came with it; that failure then shows in the list of failures but not as the line's
    // own.
    if (file.kind == HexFileEntry::Result::Kind::Refused) {
        line.outcome = UploadWords::Cancelled;
        line.why = UploadWords::FileCheck;
    } else if (file.failure) {
        setFailure(line, *file.failure);
    }
    write(line);
}

// Records an upload that is still running as the program closes. It does nothing once the run has
// its line, for instance after a verdict. The line is just handed over here, so the program has to
// wait for the writer before it ends.
void UploadRecord::programEnding() {
    if (!m_inRun || m_recorded || !m_upload.isRunning() ||
        (m_upload.filePath().isEmpty() && !m_upload.file()))
        return;
    RecordEntry line = entry(m_upload.port(), m_upload.filePath(), m_upload.file());
    line.outcome = UploadWords::Closed;
    write(line);
}

// Fills in everything but the outcome, which the caller sets, and the device, the settings' tags
// and the chain's hash, which write() adds on the writer's thread.
RecordEntry UploadRecord::entry(const Port &port, const QString &path,
                                const std::shared_ptr<const HexFile> &file) const {
    // Looked up once and kept for as long as the program runs.
    static const QString user = DeviceAccess::userName();
    RecordEntry line;
    line.ended = QDateTime::currentDateTimeUtc();
    // A run can end without having left Idle; its start is then its end, and "seconds" is 0.
    line.started = m_started.isValid() ? m_started : line.ended;
    line.user = user;
    line.host = QSysInfo::machineHostName();
    line.version = QString::fromLatin1(Version::ProductVersion);
    line.via = m_via == Via::Window ? Word::Window : Word::Terminal;
    line.port = port.name();
    line.com = port.byNumber() ? port.number : 0;
    // The address noted when the port was opened comes first, since the port may resolve to
    // something else, or to nothing, once the cable is out.
    line.address = m_address.isEmpty() ? port.resolvedAddress() : m_address;
    // What the upload read, never the file again: that is what went to the instrument.
    line.file = file ? file->path : path;
    if (file) {
        line.fileSize = file->size;
        line.fileLines = file->lines();
        line.fileSha256 = QString::fromLatin1(file->sha256.toHex());
    }
    line.failures = m_failures;
    line.retries = m_retries;
    return line;
}

// Hands the line to the writer and returns without waiting. The job gets its own copies of the
// entry and tags and shares the device object, so a new run may start and reset the members while
// the line still waits.
void UploadRecord::write(const RecordEntry &entry) {
    // Set when the line is handed over, not when it is on disk: a line that cannot be written is
    // reported through notWritten() and not tried again at the run's end.
    m_recorded = true;
    // On the writer's thread, after the device's look-up; the settings file is read there too, as the
    // line is written: where the record is, and the tags every line carries.
    m_write = RecordWriter::write([entry = entry, device = m_device, tags = m_tags]() mutable {
        const RecordSettings settings = RecordSettings::read();
        // Checked before tags or path are used, so with a faulty group no line is written at all,
        // neither to the shared record nor to the user's own.
        if (!settings.problem.isEmpty())
            return RecordProblem{QStringLiteral("the settings file's [%1] group cannot be used")
                                     .arg(QLatin1String(PortMap::RecordGroup)),
                                 settings.problem};
        entry.tags = settings.tags;
        // This object's tags go in second and win over the settings' for the same key: bench=4 in
        // the settings and bench=7 here gives bench=7.
        entry.tags.insert(tags);
        // Null when the port had no address to look up. Otherwise the look-up was queued earlier
        // on this same thread and has finished, so the details can be read without a lock.
        if (device) {
            entry.device = device->product;
            entry.manufacturer = device->manufacturer;
            entry.serialNumber = device->serialNumber;
        }
        // The hash of the line before is known only under the file's lock, so the JSON is made in
        // this callback and not earlier. It refers to `entry` in the job, which stays in place
        // until append() returns.
        return settings.file().append([&entry](const QString &previousSha256) {
            entry.previousSha256 = previousSha256;
            return entry.toJsonLine();
        });
    });
    m_poll.start();
}

// Runs on the timer in this object's thread, so notWritten() is emitted there and not on the
// writer's thread. The timer stops once the line is written or has failed, and write() starts it
// again for the next one.
void UploadRecord::poll() {
    if (!m_write || m_write->state() == RecordWrite::State::Waiting)
        return;
    m_poll.stop();
    if (m_write->state() == RecordWrite::State::Failed)
        emit notWritten(m_write->problem());
}

// Empty as well when no line has been handed over yet, so an empty answer alone does not mean that
// something was written.
RecordProblem UploadRecord::problem() const {
    return m_write ? m_write->problem() : RecordProblem{};
}

// True from the hand-over until the line is written or has failed; it asks the write itself and so
// does not lag behind the timer.
bool UploadRecord::isWriting() const {
    return m_write && m_write->state() == RecordWrite::State::Waiting;
}
