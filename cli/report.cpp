/*
 * Turns the status of an upload into the text and JSON a terminal command shows, returning strings
 * and leaving the printing to the caller. It keeps no state between calls, so the calls have no
 * required order: each text depends on the status passed in. The live line, the plain line and the
 * progress event share one percentage and one set of stage names, and the live line and the end
 * table share the verdict words. The JSON events list their members in order and pass them through
 * one writer, which escapes strings and ends the event with a line feed.
 */
#include "report.h"

#include "filenames.h"
#include "printable.h"
#include "uploadestimate.h"
#include "uploadwords.h"

#include <QCborValue>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocale>
#include <QStringList>
#include <algorithm>
#include <cmath>

namespace Report {

// Walks the text once and remembers whether the last character was a line end, so a run gives one
// blank: "a\r\n\r\nb" becomes "a b". Blanks between line ends are kept and break the run. The
// final trim drops what a leading or trailing line end left behind.
QString oneLine(const QString &text) {
    QString out;
    out.reserve(text.size());
    bool inBreak = false;
    for (const QChar c : text) {
        const bool lineEnd = c == QLatin1Char('\r') || c == QLatin1Char('\n');
        if (lineEnd && !inBreak)
            out += QLatin1Char(' ');
        else if (!lineEnd)
            out += c;
        inBreak = lineEnd;
    }
    return out.trimmed();
}

// Settling and Verifying count as fully sent whatever the character count says. Done does so only
// if the count reached the total, so an upload that ended halfway keeps its partial figure.
int percent(const UploadStatus &status) {
    const bool allGone =
        status.stage == UploadStatus::Stage::Settling || status.stage == UploadStatus::Stage::Verifying ||
        (status.stage == UploadStatus::Stage::Done && status.charactersSent >= status.characters);
    return UploadEstimate::percent(status.charactersSent, status.characters, allGone);
}

namespace {

// One decimal and a point whatever the locale: 12340 ms gives "12.3 s".
QString seconds(qint64 ms) {
    return QString::number(double(ms) / 1000.0, 'f', 1) + QStringLiteral(" s");
}

// Text longer than the width is kept whole, so a width that is too small costs the alignment but
// no characters.
QString padded(const QString &text, int width) {
    return text.leftJustified(width, QLatin1Char(' '));
}

} // namespace

namespace {

// A piece of the live line; the one with the lowest `keep` goes first when the line is too wide.
struct Part {
    QString text;
    // Only the order of these values matters, and only among the parts of one line. A new part
    // needs a value that places it among the existing ones.
    int keep;
};

// Without padding each part is trimmed at its ends only; blanks inside a part, such as those
// between a stage name and its percentage, stay and count towards the width.
QString joined(const QList<Part> &parts, bool padded) {
    QStringList texts;
    for (const Part &part : parts)
        texts << (padded ? part.text : part.text.trimmed());
    // Padding at the end of the line serves nothing.
    return texts.join(QStringLiteral("  ")).trimmed();
}

// The middle of a name gives way to "...": the start and the end are what tell ports apart.
QString shortened(const QString &name, int columns) {
    if (name.size() <= columns || columns < 5)
        return name.left(std::max(columns, 0));
    // Three columns go to the dots and an odd one left over goes to the start. "/dev/ttyUSB0" in
    // 10 columns keeps 7 characters, 4 and 3: "/dev...SB0".
    const int keep = columns - 3;
    return name.left(keep - keep / 2) + QStringLiteral("...") + name.right(keep / 2);
}

} // namespace

QString progressLine(const UploadStatus &s, int portWidth, int deviceWidth, int columns) {
    // The port must stay the first part: the search for a part to drop starts at the second.
    QList<Part> parts{{padded(Printable::shown(s.port), portWidth), 100}};
    if (!s.device.isEmpty())
        parts << Part{padded(Printable::shown(s.device), deviceWidth), 20};
    switch (s.stage) {
    case UploadStatus::Stage::Done:
        parts << Part{verdictWord(s.outcome), 90} << Part{seconds(s.elapsedMs), 50};
        break;
    case UploadStatus::Stage::Settling:
        // All of the file has gone: what is left is the instrument's own time.
        parts << Part{QStringLiteral("waiting for the instrument"), 90}
              << Part{UploadEstimate::clock(s.secondsLeft) + QStringLiteral(" left"), 60};
        break;
    case UploadStatus::Stage::Opening:
        // Nine is the length of "verifying", the longest stage name, and the number is
        // right-aligned in three places, so the columns after it stand still as the stage and the
        // percentage change.
        parts << Part{padded(stageName(s.stage), 9) + QStringLiteral(" %1%").arg(percent(s), 3), 90}
              << Part{UploadEstimate::clock(s.secondsLeft) + QStringLiteral(" left"), 60};
        break;
    case UploadStatus::Stage::Sending:
    case UploadStatus::Stage::Verifying:
        parts << Part{padded(stageName(s.stage), 9) + QStringLiteral(" %1%").arg(percent(s), 3), 90}
              << Part{QStringLiteral("%1/%2 lines").arg(s.line).arg(s.lines), 30}
              << Part{QStringLiteral("%1 chars/s").arg(qRound(s.charactersPerSecond)), 10}
              << Part{UploadEstimate::clock(s.secondsLeft) + QStringLiteral(" left"), 60};
        break;
    }
    // Zero or less means no limit: every part is kept, with its padding.
    if (columns <= 0)
        return joined(parts, true);
    // Too wide: the padding that lines the ports up goes first, then the least needed part, the port never.
    while (joined(parts, false).size() > columns && parts.size() > 1)
        parts.erase(std::min_element(parts.begin() + 1, parts.end(),
                                     [](const Part &a, const Part &b) { return a.keep < b.keep; }));
    // The loop measured the line without padding, so the padded form may still be too wide. It is
    // used when it fits, and the trimmed form otherwise.
    QString line = joined(parts, true);
    if (line.size() > columns)
        line = joined(parts, false);
    // Still too wide here means the loop ran until the port alone was left, so the cut can only
    // fall in the port's name.
    if (line.size() > columns)
        line = shortened(line, columns);
    return line;
}

// These words are also the "stage" member of the progress event, so changing one changes what
// readers of the JSON receive.
QString stageName(UploadStatus::Stage stage) {
    switch (stage) {
    case UploadStatus::Stage::Opening:
        return QStringLiteral("starting");
    case UploadStatus::Stage::Sending:
        return QStringLiteral("sending");
    case UploadStatus::Stage::Settling:
        return QStringLiteral("waiting");
    case UploadStatus::Stage::Verifying:
        return QStringLiteral("verifying");
    case UploadStatus::Stage::Done:
        break;
    }
    return QStringLiteral("done");
}

QString verdictWord(const Outcome &outcome) {
    // Zero stands for no number; the words for a port or file failure then end without one.
    const QString number = outcome.number != 0 ? QStringLiteral(" %1").arg(outcome.number) : QString();
    switch (outcome.kind) {
    case Outcome::Kind::Accepted:
        return UploadWords::Accepted;
    case Outcome::Kind::Rejected:
        return UploadWords::withReason(UploadWords::NotAccepted, UploadWords::reason(outcome.reason));
    case Outcome::Kind::PortFailed:
        return UploadWords::PortFailed + number;
    case Outcome::Kind::FileFailed:
        return UploadWords::FileFailed + number;
    case Outcome::Kind::Interrupted:
        return UploadWords::Interrupted;
    case Outcome::Kind::Running:
        break;
    }
    return QStringLiteral("unfinished");
}

QString plainProgress(const UploadStatus &s) {
    if (s.stage == UploadStatus::Stage::Settling)
        return QStringLiteral("%1%  %2/%3 lines  %4 chars/s  all sent, waiting for the instrument")
            .arg(percent(s))
            .arg(s.line)
            .arg(s.lines)
            .arg(qRound(s.charactersPerSecond));
    return QStringLiteral("%1%  %2/%3 lines  %4 chars/s  %5 left")
        .arg(percent(s))
        .arg(s.line)
        .arg(s.lines)
        .arg(qRound(s.charactersPerSecond))
        .arg(UploadEstimate::clock(s.secondsLeft));
}

namespace {

// A JSON value as QJsonDocument writes it in compact form, without building a document for it: a terminal
// upload writes a line each percent.
void appendJson(QByteArray &out, const QString &text) {
    const auto hex = [](uint digit) { return char(digit < 10 ? '0' + digit : 'a' + digit - 10); };
    out += '"';
    // The end comes from the size, not from a terminating zero, so a U+0000 inside the text is
    // written as an escape and does not cut it short.
    const char16_t *const end = reinterpret_cast<const char16_t *>(text.constData()) + text.size();
    for (const char16_t *c = reinterpret_cast<const char16_t *>(text.constData()); c != end; ++c) {
        const char16_t u = *c;
        // Below 0x80 a character is the same single byte in UTF-8 and can be appended directly;
        // the rest must be encoded first.
        if (u >= 0x80) {
            // A surrogate pair is one character; a lone half is written as its code, as Qt does.
            if (QChar::isHighSurrogate(u) && c + 1 != end && QChar::isLowSurrogate(c[1])) {
                // Both halves have to be encoded in one call, as neither is a character by itself.
                // The extra step then keeps the loop from meeting the low half again.
                out += QString(reinterpret_cast<const QChar *>(c), 2).toUtf8();
                ++c;
            } else if (QChar::isSurrogate(u)) {
                out += "\\u";
                for (int shift = 12; shift >= 0; shift -= 4)
                    out += hex((u >> shift) & 0xf);
            } else {
                out += QString(QChar(u)).toUtf8();
            }
            continue;
        }
        switch (u) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (u < 0x20) {
                out += "\\u00";
                out += hex(u >> 4);
                out += hex(u & 0xf);
            } else {
                out += char(u);
            }
        }
    }
    out += '"';
}

void appendJson(QByteArray &out, const QJsonValue &value) {
    switch (value.type()) {
    case QJsonValue::Null:
    case QJsonValue::Undefined:
        out += "null";
        break;
    case QJsonValue::Bool:
        out += value.toBool() ? "true" : "false";
        break;
    case QJsonValue::Double: {
        // The CBOR value tells whether the number is held as an integer. Integers are written with
        // all their digits, which a double could lose above 2^53; other numbers get the fewest
        // digits that read back the same. Infinity and NaN have no JSON form and become null.
        const QCborValue number = QCborValue::fromJsonValue(value);
        if (number.isInteger())
            out += QByteArray::number(number.toInteger());
        else if (std::isfinite(number.toDouble()))
            out += QByteArray::number(number.toDouble(), 'g', QLocale::FloatingPointShortest);
        else
            out += "null";
        break;
    }
    case QJsonValue::String:
        appendJson(out, value.toString());
        break;
    case QJsonValue::Array:
    case QJsonValue::Object: {
        // QJsonDocument takes only an array or an object, so the value is wrapped in a one-element
        // array and the outer brackets are cut off again: [{"a":1}] has 9 bytes, and the 7 from
        // the second on are kept.
        const QByteArray array = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
        out += array.mid(1, array.size() - 2);
        break;
    }
    }
}

} // namespace

QByteArray jsonLine(const QList<QPair<QString, QJsonValue>> &members) {
    // QJsonObject sorts its keys; "event" first reads better, so the members are written one by one.
    QByteArray line;
    line.reserve(256);
    line += '{';
    for (const auto &[key, value] : members) {
        // More than the opening brace means a member is already there, so a comma comes first.
        if (line.size() > 1)
            line += ',';
        appendJson(line, key);
        line += ':';
        appendJson(line, value);
    }
    // Line feeds within strings were escaped above, so the one added here is the event's only one
    // and a reader can split the stream at line feeds.
    return Printable::escapedJson(line) + "}\n";
}

namespace {

// Halves go away from zero: 958.25 to one decimal is 9582.5, then 9583, then 958.3.
double roundTo(double value, int decimals) {
    const double scale = std::pow(10.0, decimals);
    return std::round(value * scale) / scale;
}

} // namespace

QByteArray startEvent(const UploadStatus &s, const QString &file) {
    return jsonLine({{QStringLiteral("event"), QStringLiteral("start")},
                     {QStringLiteral("port"), s.port},
                     {QStringLiteral("device"), s.device},
                     {QStringLiteral("file"), Printable::shown(file)},
                     {QStringLiteral("lines"), s.lines},
                     {QStringLiteral("characters"), qint64(s.characters)}});
}

// A negative time left means there is no estimate and is written as null, so the member is present
// in each progress event. Three decimals of a second keep the elapsed milliseconds exactly.
QByteArray progressEvent(const UploadStatus &s) {
    return jsonLine(
        {{QStringLiteral("event"), QStringLiteral("progress")},
         {QStringLiteral("port"), s.port},
         {QStringLiteral("stage"), stageName(s.stage)},
         {QStringLiteral("percent"), percent(s)},
         {QStringLiteral("line"), s.line},
         {QStringLiteral("lines"), s.lines},
         {QStringLiteral("characters_sent"), qint64(s.charactersSent)},
         {QStringLiteral("characters"), qint64(s.characters)},
         {QStringLiteral("characters_per_second"), roundTo(s.charactersPerSecond, 1)},
         {QStringLiteral("seconds_left"), s.secondsLeft < 0 ? QJsonValue() : roundTo(s.secondsLeft, 1)},
         {QStringLiteral("elapsed"), roundTo(double(s.elapsedMs) / 1000.0, 3)}});
}

QByteArray endEvent(const UploadStatus &s) {
    const Outcome &o = s.outcome;
    // Every other outcome, an interruption and a still running upload included, is reported as a
    // failure. The two kinds differ in their middle members; the first three and the last three
    // are common to both.
    const bool verdict = o.kind == Outcome::Kind::Accepted || o.kind == Outcome::Kind::Rejected;
    QList<QPair<QString, QJsonValue>> members{
        {QStringLiteral("event"), verdict ? QStringLiteral("verdict") : QStringLiteral("failure")},
        {QStringLiteral("port"), s.port},
        {QStringLiteral("device"), s.device}};
    if (verdict) {
        // For an accepted upload the reason is taken from the fixed Accepted value, so it does not
        // depend on what the outcome's own reason field holds.
        members << QPair<QString, QJsonValue>{QStringLiteral("accepted"), o.kind == Outcome::Kind::Accepted}
                << QPair<QString, QJsonValue>{QStringLiteral("reason"),
                                              UploadWords::reason(o.kind == Outcome::Kind::Accepted
                                                                      ? ReplyVerdict::Accepted
                                                                      : o.reason)}
                << QPair<QString, QJsonValue>{QStringLiteral("reply"), s.reply};
    } else {
        members << QPair<QString, QJsonValue>{QStringLiteral("number"),
                                              o.number != 0 ? QJsonValue(o.number) : QJsonValue()}
                << QPair<QString, QJsonValue>{QStringLiteral("interrupted"),
                                              o.kind == Outcome::Kind::Interrupted};
    }
    members << QPair<QString, QJsonValue>{QStringLiteral("message"), o.message}
            << QPair<QString, QJsonValue>{QStringLiteral("seconds"), roundTo(double(s.elapsedMs) / 1000.0, 3)}
            << QPair<QString, QJsonValue>{QStringLiteral("exit"), exitStatus(o.kind)};
    return jsonLine(members);
}

QString table(const QList<UploadStatus> &uploads) {
    const QStringList heads{QStringLiteral("PORT"), QStringLiteral("DEVICE"), QStringLiteral("VERDICT"),
                            QStringLiteral("TIME"), QStringLiteral("REPLY")};
    // The heads are the first row, so they count towards the column widths like any other. Cells
    // are made printable before they are measured, so the widths fit the text as shown.
    QList<QStringList> rows{heads};
    for (const UploadStatus &s : uploads) {
        rows << QStringList{Printable::shown(s.port),
                            s.device.isEmpty() ? QStringLiteral("-") : Printable::shown(s.device),
                            verdictWord(s.outcome), seconds(s.elapsedMs),
                            s.reply.isEmpty() ? QStringLiteral("-") : Printable::shown(s.reply)};
    }
    QList<qsizetype> widths(heads.size(), 0);
    for (const QStringList &row : rows) {
        for (qsizetype i = 0; i < row.size(); ++i)
            widths[i] = std::max(widths[i], row[i].size());
    }
    QString text;
    for (const QStringList &row : rows) {
        QString line;
        for (qsizetype i = 0; i < row.size(); ++i) {
            // Times line up on the right, the rest on the left; the last column is not padded.
            if (i == 3)
                line += row[i].rightJustified(widths[i]);
            else
                line += i + 1 < row.size() ? row[i].leftJustified(widths[i]) : row[i];
            if (i + 1 < row.size())
                line += QStringLiteral("  ");
        }
        text += line + QLatin1Char('\n');
    }
    return text;
}

QString lastLine(const QList<UploadStatus> &uploads) {
    if (uploads.size() == 1)
        return Printable::shown(uploads.constFirst().outcome.message);
    QStringList failed;
    bool interrupted = false;
    for (const UploadStatus &s : uploads) {
        interrupted = interrupted || s.outcome.kind == Outcome::Kind::Interrupted;
        // Everything but Accepted counts as failed, interrupted uploads too, so the accepted ones
        // are the total less this list: of three with one rejected and one interrupted, 1 of 3.
        if (s.outcome.kind != Outcome::Kind::Accepted)
            failed << Printable::shown(s.port);
    }
    // An interruption is tested first, so it decides the sentence even when other uploads failed
    // on their own.
    if (interrupted)
        return QStringLiteral("Interrupted: every port was closed; %1 of %2 uploads had been accepted.")
            .arg(uploads.size() - failed.size())
            .arg(uploads.size());
    if (failed.isEmpty())
        return QStringLiteral(
                   "The upload was successful on all %1 instruments.  Please turn them off and back on.")
            .arg(uploads.size());
    // The port names go in last: each arg() searches the text built so far, and a "%1" in a name
    // would otherwise be taken for a place to fill.
    return QStringLiteral("The upload was unsuccessful on %1 of %2 instruments: %3.")
        .arg(failed.size())
        .arg(uploads.size())
        .arg(failed.join(QStringLiteral(", ")));
}

} // namespace Report
