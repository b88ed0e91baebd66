/*
 * Turns the program's arguments into a CommandLine value, or into one that carries a sentence
 * about what is wrong. parseCommandLine looks for help and version first, then goes by the first
 * argument: the window, the short ports form read in place, or parseUpload and parseLog, which run
 * a QCommandLineParser of their own. Those two check one value after another and give up at the
 * first bad one through usage(), so a caller must look at the command before it uses other fields.
 * The tests for COM numbers, device paths and network addresses read just the text and open
 * nothing.
 */
#include "commandline.h"

#include "lineaddress.h"
#include "uploadrecord.h"

#include <QCommandLineParser>
#include <QRegularExpression>
#include <limits>

namespace {

const QString UploadWord = QStringLiteral("upload");
const QString PortsWord = QStringLiteral("ports");
const QString LogWord = QStringLiteral("log");

// Starts from a fresh CommandLine, so whatever was read before the error is dropped and all but
// the command and the sentence keep their defaults.
CommandLine usage(const QString &error) {
    CommandLine line;
    line.command = CommandLine::Command::Usage;
    line.error = error;
    return line;
}

// Shared by upload and log, so a tag is written the same way when it is stored and when it is
// searched for.
const QString TagOption = QStringLiteral("tag");

// Every --tag KEY=VALUE into `tags`; what is wrong with one, or nothing.
QString readTags(const QStringList &given, RecordTags &tags) {
    // Tags go in as they are read, so after an error `tags` still holds the ones before it. Both
    // callers then return usage(), which leaves that half-filled set behind.
    for (const QString &text : given) {
        QString why;
        const auto tag = RecordTag::parse(text, &why);
        if (!tag)
            return QStringLiteral("--tag \"%1\": %2.").arg(text.left(60), why);
        // A key that comes twice is refused rather than settled by order: --tag wo=1 --tag wo=2 is
        // an error, not wo=2.
        if (tags.contains(tag->first))
            return QStringLiteral("--tag %1 is given twice: give each tag once.").arg(tag->first);
        tags.insert(tag->first, tag->second);
    }
    return {};
}

// "2024-05-02" (the day begins at local midnight), "2024-05-02 09:14", "2024-05-02T09:14:03", each with
// "Z" or "+02:00" after it for a time not local. Invalid when not understood; `dayOnly` for a date alone.
QDateTime parseWhen(const QString &text, bool &dayOnly) {
    // Set before anything else, so the caller never sees an old value, whichever return is taken.
    dayOnly = false;
    QString iso = text.trimmed();
    // Ten characters is the length of a date alone. Text of that length is tried as nothing else,
    // so "2024-13-02" comes back invalid and `dayOnly` stays false.
    if (iso.size() == 10) {
        const QDate day = QDate::fromString(iso, Qt::ISODate);
        dayOnly = day.isValid();
        return day.isValid() ? QDateTime(day, QTime(0, 0)) : QDateTime();
    }
    // The ISO form has a T between date and time, so "2024-05-02 09:14" becomes "2024-05-02T09:14"
    // before it is read.
    if (iso.size() > 10 && iso[10] == QLatin1Char(' '))
        iso[10] = QLatin1Char('T');
    // The form with milliseconds is tried first; the plain ISO form gets what that one refuses.
    const QDateTime when = QDateTime::fromString(iso, Qt::ISODateWithMs);
    return when.isValid() ? when : QDateTime::fromString(iso, Qt::ISODate);
}

// Reads what follows the word upload. Retries are checked first, then tags, ports and last the
// file, so with several bad values the user hears of the earliest in that order, not of the first
// one typed.
CommandLine parseUpload(const QStringList &arguments) {
    QCommandLineParser parser;
    // Short options group as in other tools: -qv is -q -v.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsCompactedShortOptions);
    const QCommandLineOption port(QStringLiteral("port"), QString(), QStringLiteral("PORT"));
    const QCommandLineOption retries(QStringLiteral("retries"), QString(), QStringLiteral("N"));
    const QCommandLineOption json(QStringLiteral("json"));
    const QCommandLineOption force(QStringLiteral("force"));
    const QCommandLineOption quiet(QStringList{QStringLiteral("q"), QStringLiteral("quiet")});
    const QCommandLineOption verbose(QStringList{QStringLiteral("v"), QStringLiteral("verbose")});
    const QCommandLineOption tag(TagOption, QString(), QStringLiteral("KEY=VALUE"));
    parser.addOptions({port, retries, json, force, quiet, verbose, tag});
    // The parser skips its first entry, the program's name.
    if (!parser.parse(QStringList{QStringLiteral("corvane")} + arguments))
        return usage(parser.errorText());

    CommandLine line;
    line.command = CommandLine::Command::Upload;
    line.json = parser.isSet(json);
    line.force = parser.isSet(force);
    // -q wins over -v whatever their order. The -v is not lost: wholeBoxes is read from the option
    // itself, so -qv gives Quiet with whole boxes.
    if (parser.isSet(quiet))
        line.verbosity = CommandLine::Verbosity::Quiet;
    else if (parser.isSet(verbose))
        line.verbosity = CommandLine::Verbosity::Verbose;
    line.wholeBoxes = parser.isSet(verbose);
    if (parser.isSet(retries)) {
        // A repeated option leaves several values and the last one counts: --retries 1 --retries 4
        // gives 4. isSet() was true, so the list is not empty and constLast() is allowed.
        const QStringList given = parser.values(retries);
        bool ok = false;
        // toInt() clears `ok` for text that is no number and also for one too large for an int, so
        // "abc" and "99999999999" both end in usage.
        const int n = given.constLast().toInt(&ok);
        if (!ok || n < 0)
            return usage(QStringLiteral("--retries takes a whole number from 0 up, not \"%1\".")
                             .arg(given.constLast()));
        line.retries = n;
    }
    // readTags answers with an empty text when all went well; anything else is already the
    // finished message.
    if (const QString wrong = readTags(parser.values(tag), line.tags); !wrong.isEmpty())
        return usage(wrong);
    for (const QString &given : parser.values(port)) {
        // Must come before the next test. An address with "://" also has a slash, so isDevicePath
        // would let a malformed one through as a path. A good address passes the next test by that
        // same slash.
        if (isNetworkAddress(given) && !LineAddress::parse(given).isNetwork())
            return usage(QStringLiteral("\"%1\" is not a network port this program can open: write "
                                        "tcp://HOST:PORT or rfc2217://HOST:PORT.")
                             .arg(given));
        // comNumber gives 0 for text that is no COM number. "COM3" and "3" pass by number and
        // "/dev/ttyUSB0" by its slash, while "COM0", "ttyUSB0" and an empty text fail both.
        if (comNumber(given) == 0 && !isDevicePath(given))
            return usage(QStringLiteral("\"%1\" is neither a COM number (COM3 or 3) nor a device path "
                                        "(/dev/ttyUSB0) nor a network port (rfc2217://HOST:PORT).")
                             .arg(given));
        // Kept as typed and in the order given, so COM3 and 3 are not merged here.
        line.ports << given;
    }
    // Holds what is no option, and everything after "--", so a file whose name begins with a dash
    // can be given as: upload -- -a.hex.
    const QStringList files = parser.positionalArguments();
    if (files.isEmpty())
        return usage(QStringLiteral("upload needs the file to send."));
    // A name with a space that was not quoted arrives as two arguments; listing them lets the user
    // see that.
    if (files.size() > 1)
        return usage(QStringLiteral("upload sends one file; got %1: %2.")
                         .arg(files.size())
                         .arg(files.join(QStringLiteral(", "))));
    // An empty argument, as from upload "", counts as one file and gets past the two tests above.
    if (files.constFirst().isEmpty())
        return usage(QStringLiteral("The file's name is empty."));
    line.file = files.constFirst();
    return line;
}

// Reads what follows the word log. A filter that is not given keeps the default that stands for no
// filter: an empty text, an invalid time or an empty set of tags.
CommandLine parseLog(const QStringList &arguments) {
    QCommandLineParser parser;
    // -n5 is -n 5, as in other tools.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsCompactedShortOptions);
    const QCommandLineOption count(QStringLiteral("n"), QString(), QStringLiteral("N"));
    const QCommandLineOption port(QStringLiteral("port"), QString(), QStringLiteral("PORT"));
    const QCommandLineOption json(QStringLiteral("json"));
    const QCommandLineOption csv(QStringLiteral("csv"));
    const QCommandLineOption since(QStringLiteral("since"), QString(), QStringLiteral("DATE"));
    const QCommandLineOption until(QStringLiteral("until"), QString(), QStringLiteral("DATE"));
    const QCommandLineOption outcome(QStringLiteral("outcome"), QString(), QStringLiteral("OUTCOME"));
    const QCommandLineOption file(QStringLiteral("file"), QString(), QStringLiteral("SHA256"));
    const QCommandLineOption tag(TagOption, QString(), QStringLiteral("KEY=VALUE"));
    const QCommandLineOption verify(QStringLiteral("verify"));
    parser.addOptions({count, port, json, csv, since, until, outcome, file, tag, verify});
    if (!parser.parse(QStringList{QStringLiteral("corvane")} + arguments))
        return usage(parser.errorText());
    // A bare word is refused, not ignored: log COM3 would otherwise show the uploads of all ports
    // as if they were those of COM3.
    if (!parser.positionalArguments().isEmpty())
        return usage(QStringLiteral("log takes no arguments but its options: %1.")
                         .arg(parser.positionalArguments().join(QStringLiteral(", "))));

    CommandLine line;
    line.command = CommandLine::Command::Log;
    line.verify = parser.isSet(verify);
    // optionNames() lists the options found on the command line, --verify among them, so a second
    // entry means that something was given beside it.
    if (line.verify && parser.optionNames().size() > 1)
        return usage(QStringLiteral("--verify checks the whole record: give it alone."));
    line.json = parser.isSet(json);
    line.csv = parser.isSet(csv);
    if (line.json && line.csv)
        return usage(QStringLiteral("--json and --csv contradict each other: give one of them."));
    // --until takes in the whole day a date alone names, or the instant given (the record keeps ms).
    const auto readWhen = [&parser](const QCommandLineOption &option, bool until, QDateTime &bound) {
        // An option that was not given leaves its bound invalid, which stands for no limit, and
        // counts as success.
        if (!parser.isSet(option))
            return true;
        bool dayOnly = false;
        const QDateTime when = parseWhen(parser.values(option).constLast(), dayOnly);
        // The upper bound is exclusive, so it is moved just past what was asked for. --until
        // 2024-05-02 becomes 2024-05-03 00:00, and --until "2024-05-02 14:30" becomes
        // 14:30:00.001, which lets in an upload started at 14:30:00.000. --since is inclusive and
        // needs no shift. An invalid time stays invalid through the additions, so the check after
        // this still sees it.
        bound = !until ? when : dayOnly ? when.addDays(1) : when.addMSecs(1);
        return when.isValid();
    };
    // The option's address tells which bound is being read: it picks both the rule for the end of
    // the range and the field to fill.
    for (const QCommandLineOption *option : {&since, &until}) {
        if (!readWhen(*option, option == &until, option == &until ? line.until : line.since))
            return usage(QStringLiteral("--%1 takes a date, 2024-05-02, or a date and time, 2024-05-02 "
                                        "14:30, not \"%2\".")
                             .arg(option->names().constFirst(), parser.values(*option).constLast()));
    }
    // Compared after the shift, so the same date for both passes: 2024-05-02 00:00 is before
    // 2024-05-03 00:00. With one bound missing there is nothing to compare.
    if (line.since.isValid() && line.until.isValid() && line.since >= line.until)
        return usage(QStringLiteral("--since is not before --until: no upload can be between them."));
    if (parser.isSet(outcome)) {
        const QString given = parser.values(outcome).constLast();
        // Outcomes may hold a space, which a shell would need quoted, so a hyphen stands for it:
        // "Not-Accepted" is looked up as "not accepted". `given` keeps the typed text for the
        // message.
        line.outcome = QString(given).replace(QLatin1Char('-'), QLatin1Char(' ')).toLower();
        if (!RecordEntry::outcomeWords().contains(line.outcome)) {
            // The same change backwards, so the message lists the words in the form the option
            // takes.
            QStringList words = RecordEntry::outcomeWords();
            words.replaceInStrings(QStringLiteral(" "), QStringLiteral("-"));
            return usage(QStringLiteral("--outcome takes one of %1, not \"%2\".")
                             .arg(words.join(QStringLiteral(", ")), given));
        }
    }
    if (parser.isSet(file)) {
        // Static, so the pattern is built once. A SHA-256 has 64 hexadecimal digits, so a longer
        // text cannot be the start of one. An empty text is refused too, because an empty
        // fileSha256 means every file.
        static const QRegularExpression hex(QStringLiteral("^[0-9a-fA-F]{1,64}$"));
        line.fileSha256 = parser.values(file).constLast().toLower();
        if (!hex.match(line.fileSha256).hasMatch())
            return usage(QStringLiteral("--file takes the start of a file's SHA-256, in hexadecimal digits "
                                        "(as sha256sum prints it), not \"%1\".")
                             .arg(parser.values(file).constLast()));
    }
    if (const QString wrong = readTags(parser.values(tag), line.tagFilter); !wrong.isEmpty())
        return usage(wrong);
    if (parser.isSet(count)) {
        // Lets runLog tell an explicit -n 20 from the default 20. With a time range the default
        // gives way to all uploads, a number that was asked for does not.
        line.countGiven = true;
        const QString given = parser.values(count).constLast();
        bool ok = false;
        const int n = given.toInt(&ok);
        if (!ok || n < 1)
            return usage(QStringLiteral("-n takes a whole number from 1 up, not \"%1\".").arg(given));
        line.count = n;
    }
    if (parser.isSet(port)) {
        // An empty text must not get through: in this field it means all ports, so --port "" would
        // silently drop the filter.
        line.port = parser.values(port).constLast();
        if (line.port.isEmpty())
            return usage(QStringLiteral("--port needs a port: COM3, 3 or a device path."));
    }
    return line;
}

} // namespace

// The scan runs before any parser, so a line that is otherwise wrong still gets its help, as with
// upload --bogus -h. The first match decides: --help --version shows the help.
CommandLine parseCommandLine(const QStringList &arguments) {
    // --help and --version (-V) anywhere before "--", as every command understands them.
    for (const QString &argument : arguments) {
        // What follows "--" is a plain name, so upload -- --help sends a file called --help.
        if (argument == QLatin1String("--"))
            break;
        if (argument == QLatin1String("--version") || argument == QLatin1String("-V")) {
            CommandLine line;
            line.command = CommandLine::Command::Version;
            return line;
        }
        if (argument == QLatin1String("--help") || argument == QLatin1String("-h")) {
            CommandLine line;
            line.command = CommandLine::Command::Help;
            return line;
        }
    }
    // Options of the window system (-platform, -style, ...) belong to the window.
    if (arguments.isEmpty() || arguments.constFirst().startsWith(QLatin1Char('-')))
        return {};
    // The return above has dealt with an empty list, so there is a first argument. If it is an
    // empty text, it has no leading dash and ends below as an unknown command.
    const QString &word = arguments.constFirst();
    if (word == UploadWord)
        return parseUpload(arguments.mid(1));
    if (word == PortsWord) {
        CommandLine line;
        line.command = CommandLine::Command::Ports;
        // With a single flag no parser is needed. Giving --check twice is the same as once; any
        // other word, even "--", ends in usage.
        for (const QString &argument : arguments.mid(1)) {
            if (argument != QLatin1String("--check"))
                return usage(QStringLiteral("ports takes no arguments but --check."));
            line.check = true;
        }
        return line;
    }
    if (word == LogWord)
        return parseLog(arguments.mid(1));
    return usage(QStringLiteral("\"%1\" is not a command: upload, ports or log.").arg(word));
}

qint16 comNumber(const QString &text) {
    QStringView digits(text);
    if (digits.startsWith(QLatin1String("COM"), Qt::CaseInsensitive))
        digits = digits.mid(3);
    // Five digits are enough for 32767 and keep toInt() below from overflowing, as the largest
    // value that gets there is 99999. "COM" alone leaves no digits and gives 0. Leading zeros
    // count towards the length: "00003" gives 3, "000003" gives 0.
    if (digits.isEmpty() || digits.size() > 5)
        return 0;
    // toInt() by itself would take a sign, so "+3" and "COM-3" have to be refused here.
    for (const QChar c : digits) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return 0;
    }
    const int n = digits.toInt();
    // 0 and the values from 32768 to 99999 give 0, the same answer as for text that is no number.
    // The range is tested before the cast, which could not hold a larger value.
    return n >= 1 && n <= std::numeric_limits<qint16>::max() ? qint16(n) : qint16(0);
}

// A slash is enough and the file system is not asked. Network addresses have slashes too, so a
// caller that must tell the two apart has to ask isNetworkAddress first.
bool isDevicePath(const QString &text) {
    return text.contains(QLatin1Char('/'));
}

// Any scheme counts here; whether the address is one that can be opened is for LineAddress::parse
// to say.
bool isNetworkAddress(const QString &text) {
    return text.contains(QLatin1String("://"));
}

// Nothing ties this text to the code. The defaults, 0 for --retries and 20 for -n, are set in
// CommandLine, and the outcome words come from RecordEntry, so a change there must be made here by
// hand.
QString helpText() {
    return QStringLiteral(
        R"(Usage:
  corvane                       open the window
  corvane upload [--port PORT]... [--retries N] [--force] [--tag KEY=VALUE]... [--json]
                 [-q] [-v] FILE
  corvane ports [--check]
  corvane log [-n N] [--port PORT] [--since DATE] [--until DATE] [--outcome OUTCOME]
              [--file SHA256] [--tag KEY=VALUE]... [--json | --csv]
  corvane log --verify
  corvane -V | --version | -h | --help

corvane upload sends FILE, an Intel HEX file, to the instrument on each PORT, all at
once, exactly as the window's upload does, and says whether each instrument accepted it.
  --port PORT   A COM number as the window knows it (COM3 or 3), a device path
                (/dev/ttyUSB0, /dev/serial/by-id/...), or a serial device server on the
                network: rfc2217://HOST:PORT (the program sets the line to 9600 8N1) or
                tcp://HOST:PORT (raw; the server must be set to 9600 8N1 itself). Repeat it
                for several instruments. Without --port: the only COM port there is.
  --retries N   When a step fails where the window would offer Retry or Cancel, retry up
                to N times, a second apart, then cancel. Default 0.
  --force       Send a file that fails the Intel HEX check (the window asks first).
  --tag KEY=VALUE
                Put the tag in the upload record's line, e.g. --tag operator=anna
                --tag wo=4471; KEY is a short word, VALUE any text. Repeat it for
                several; the settings file's [record] group may give more (tags=...).
  --json        One JSON object per line on standard output: "start", "progress",
                "verdict" and "failure" events. Messages still go to standard error.
  -q, --quiet   Only the last line and the errors: no progress, no table.
  -v, --verbose Each stage as it begins, and every message with the box's whole text
                and its reason. With -q (-qv): only the errors, but each one whole.
  On a terminal each port has a live progress line; otherwise a plain line per stage
  and one every 10 %. Messages go to standard error, the last one saying what
  happened. A table of the ports, their verdicts (accepted, or not accepted: rejected,
  no reply, only echo) and the instruments' replies ends the run.

corvane ports lists the COM numbers that exist now, with their devices and what the
system knows of them, and says where the port map comes from. A network port is listed
as mapped, without connecting; with --check each is connected to and said to answer or
not (exit status 3 when one does not).

corvane log prints the last uploads in the upload record, newest last: time, port,
device, file, the first 12 digits of the file's SHA-256, outcome ("accepted after 1
retry"), reply and tags. Every upload, from the window or the terminal, adds one JSON
line to the record when it ends: $XDG_STATE_HOME/corvane/uploads.jsonl
(~/.local/state/corvane/uploads.jsonl), or the file the settings file's [record]
group names (path=...), which the lab's users share.
  -n N          The last N uploads. Default 20; with --since or --until, all of them.
  --port PORT   Only the uploads on PORT (COM3, 3 or the device path).
  --since DATE, --until DATE
                Only the uploads started from DATE on, or up to DATE: 2024-05-02 (a
                whole day), 2024-05-02 14:30, in local time unless Z or +02:00 follows.
  --outcome OUTCOME
                Only those that ended so: accepted, not-accepted, failed, cancelled,
                interrupted or closed.
  --file SHA256 Only the uploads of the file whose SHA-256 starts with these digits.
  --tag KEY=VALUE
                Only the uploads with that tag; repeat it for several.
  --json        The lines as they are stored, one JSON object each.
  --csv         Every field of each line as CSV, a column per tag.
  --verify      Check the whole record: every line as this program writes it, and
                each naming the line before it by its SHA-256, across the rotated
                files. Exit status 0 when all holds; otherwise 1, naming the file
                and the first line that does not fit.

Exit status:
  0    every instrument accepted the upload
  1    an instrument did not accept it ("Upload Error")
  2    the command line is wrong
  3    a port could not be opened, or failed
  4    the file could not be read or sent
  129  the terminal closed (SIGHUP): every port is closed first, and the table and
       the last line are written where they still can be
  130  interrupted (Ctrl-C or SIGTERM): every port is closed first
  With several ports, the highest that applies (129 or 130 above all).
  corvane log: 0, or 1 when the record is there but cannot be read; --verify: 1 also
  when a line does not fit.

Environment:
  CORVANE_PORT_MAP  replaces the port map, e.g. 3=/dev/ttyUSB2,7=rfc2217://lab-ds1:4001
  XDG_STATE_HOME    the upload record is in its corvane folder
)");
}
