// corvane upload: one PortUpload per port, all on this one event loop.

#include "commandline.h"
#include "comportexists.h"
#include "deviceaccess.h"
#include "failure.h"
#include "filenames.h"
#include "hexfileentry.h"
#include "lineaddress.h"
#include "networkendpoints.h"
#include "networkline.h"
#include "output.h"
#include "portmap.h"
#include "portupload.h"
#include "printable.h"
#include "reasons.h"
#include "recordfile.h"
#include "recordsettings.h"
#include "report.h"
#include "signalwatcher.h"
#include "terminalcommands.h"
#include "upload.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QTimer>
#include <algorithm>
#include <csignal>
#ifdef Q_OS_UNIX
#include <sys/resource.h>
#endif
#include <memory>
#include <optional>
#include <vector>

namespace {

#ifdef Q_OS_UNIX
// Each instrument holds its line and its lock file: the usual soft limit of 1,024 would stop at some
// 500 instruments while the hard limit allows many more. Nothing here uses select(), so a high number
// is safe.
void raiseOpenFileLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}
#endif

// The longest the command waits at its end for the upload record's last lines.
constexpr int RecordWaitOnEndMs = 2000;

struct Ports {
    QList<PortUpload::Target> targets;
    QString error;
    int status = 0; // 2 or 3 when error is set
};

QString mapOriginText() {
    const PortMap::Origin origin = PortMap::origin();
    switch (origin.source) {
    case PortMap::Source::Environment:
    case PortMap::Source::SettingsFile:
        return origin.where;
    case PortMap::Source::BuiltIn:
        break;
    }
    return QStringLiteral("the built-in table");
}

// The same device under two names (a number and a path, a link and its target) would be opened twice.
QString deviceKey(const PortUpload::Target &target) {
    if (target.device.isEmpty())
        return target.port;
    const QString canonical = QFileInfo(target.device).canonicalFilePath();
    return canonical.isEmpty() ? target.device : canonical;
}

Ports resolvePorts(const QStringList &given) {
    Ports ports;
    // The map is needed for any port named by its number; one that cannot be read offers none.
    const PortMap::Map map = PortMap::read();
    for (const PortMap::Problem &warning : map.warnings)
        std::fprintf(stderr, "corvane: port map: %s\n", qPrintable(Printable::shown(warning.text())));
    const bool byNumber =
        given.isEmpty() ||
        std::any_of(given.cbegin(), given.cend(), [](const QString &text) { return comNumber(text) != 0; });
    if (map.error && byNumber) {
        ports.error = QStringLiteral("The port map cannot be used: %1.").arg(map.error->text());
        ports.status = 3;
        return ports;
    }
    if (given.isEmpty()) {
        // As the window offers the ports it finds: here the only one there is.
        QStringList found;
        QMap<int, QString> refused;
        const QMap<int, QString> &table = map.table;
        for (auto it = table.cbegin(); it != table.cend(); ++it) {
            if (it.key() < 1 || it.key() > 32767)
                continue;
            const DeviceProbe probe = probeComPort(qint16(it.key()));
            if (probe == DeviceProbe::Opens)
                found << QStringLiteral("COM%1").arg(it.key());
            else if (probe == DeviceProbe::Refused)
                refused.insert(it.key(), it.value());
        }
        if (found.isEmpty()) {
            ports.error = QStringLiteral("No COM port found (port map: %1).").arg(mapOriginText());
            if (!refused.isEmpty())
                ports.error += QLatin1Char(' ') +
                               Printable::shown(DeviceAccess::refusedAdvice(refused, QStringLiteral(" ")));
            ports.status = 3;
            return ports;
        }
        if (found.size() > 1) {
            ports.error =
                QStringLiteral("There are several COM ports (%1): name the instrument's with --port.")
                    .arg(found.join(QStringLiteral(", ")));
            ports.status = 2;
            return ports;
        }
        const qint16 n = comNumber(found.constFirst());
        ports.targets << PortUpload::Target{found.constFirst(), Port::com(n), map.table.value(n)};
        return ports;
    }

    QList<LineAddress> addresses;
    for (const QString &text : given) {
        PortUpload::Target target;
        if (const qint16 n = comNumber(text))
            target = {QStringLiteral("COM%1").arg(n), Port::com(n), map.table.value(n)};
        else
            target = {text, Port::at(text), text};
        ports.targets << target;
        addresses << LineAddress::parse(target.device);
    }
    // One device server's port under two names (the name and the address, 04421 for 4421) is one
    // instrument too. Only names of several network ports need looking up.
    const bool severalNetworkPorts = std::count_if(addresses.cbegin(), addresses.cend(),
                                                   [](const LineAddress &a) { return a.isNetwork(); }) > 1;
    const QList<QStringList> endpoints =
        severalNetworkPorts ? NetworkEndpoints::reached(addresses, NetworkLine::ConnectTimeoutMs)
                            : QList<QStringList>(addresses.size());
    QHash<QString, QString> seen;
    for (qsizetype i = 0; i < ports.targets.size(); ++i) {
        const PortUpload::Target &target = ports.targets[i];
        const QStringList keys =
            addresses[i].isNetwork() && severalNetworkPorts ? endpoints[i] : QStringList{deviceKey(target)};
        for (const QString &key : keys) {
            if (seen.contains(key)) {
                ports.error =
                    QStringLiteral("%1 and %2 are the same port.").arg(seen.value(key), target.port);
                ports.status = 2;
                ports.targets.clear();
                return ports;
            }
        }
        for (const QString &key : keys)
            seen.insert(key, target.port);
    }
    return ports;
}

// The file as every port will get it, read and checked once; or why no port gets it.
struct CheckedFile {
    HexFileEntry::Result result;
    std::optional<Outcome> refused;
};

// `given`: the file as the command line names it, which opens it; `path`: its whole path, which every
// message and the record name. The window's boxes are answered here: Cancel on a file that cannot be
// read, No on the File Check unless --force.
CheckedFile checkFile(const QString &given, const QString &path, bool force, Output &output) {
    HexFileEntry entry;
    entry.setReadInOneGo(true);
    QString problem;
    QObject::connect(&entry, &HexFileEntry::requested, &entry, [&](const HexFileEntry::Request &request) {
        switch (request.kind) {
        case HexFileEntry::Request::Kind::RetryOrCancel:
            output.note(UploadTexts::readError(request.path, *request.failure),
                        UploadTexts::fileFailureReason(*request.failure, QFileInfo(request.path).fileName()));
            entry.answer(false);
            return;
        case HexFileEntry::Request::Kind::FileCheck:
            // The window's File Check box, answered once for every port: No unless --force. Its question
            // is said only where the whole box is; the answer follows it.
            problem = UploadTexts::fileCheckProblem(request.path, request.problemLine, request.problem);
            output.note(output.wholeBoxes()
                            ? UploadTexts::fileCheck(request.path, request.problemLine, request.problem)
                            : problem);
            output.note(
                force ? QStringLiteral("Answered Yes (--force): it is sent as it is.")
                      : QStringLiteral("Answered No: nothing is sent. --force sends such a file anyway."));
            entry.answer(force);
            return;
        case HexFileEntry::Request::Kind::ChooseFile:
            entry.answerFile({});
            return;
        }
    });
    CheckedFile checked;
    QObject::connect(&entry, &HexFileEntry::finished, &entry,
                     [&](const HexFileEntry::Result &result) { checked.result = result; });
    entry.open(given, path);
    switch (checked.result.kind) {
    case HexFileEntry::Result::Kind::Checked:
        break;
    case HexFileEntry::Result::Kind::Refused:
        checked.refused = Outcome{Outcome::Kind::FileFailed, 0,
                                  Report::oneLine(problem) + QLatin1Char(' ') + UploadTexts::noFile()};
        break;
    case HexFileEntry::Result::Kind::Unreadable:
    case HexFileEntry::Result::Kind::NotChosen:
    case HexFileEntry::Result::Kind::Abandoned: {
        const Failure failure = checked.result.failure.value_or(Failure(0, QString()));
        checked.refused = Outcome{Outcome::Kind::FileFailed, failure.number(),
                                  Report::oneLine(UploadTexts::readError(path, failure))};
        break;
    }
    }
    return checked;
}

// The record's trouble, said once for the run however many ports met it.
void sayRecordTrouble(const std::vector<std::unique_ptr<PortUpload>> &uploads, Output &output) {
    const bool settled = RecordWriter::waitUntilWritten(RecordWaitOnEndMs);
    for (const auto &upload : uploads) {
        const RecordProblem problem = upload->record().problem();
        if (!problem.isEmpty()) {
            output.note(QStringLiteral("The upload record could not be written: %1.").arg(problem.text()));
            return;
        }
    }
    if (!settled)
        output.note(QStringLiteral("The upload record could not be written: %1 did not answer within %2 "
                                   "seconds.")
                        .arg(RecordSettings::read().file().path())
                        .arg(RecordWaitOnEndMs / 1000));
}

} // namespace

int runUpload(const CommandLine &line) {
#ifdef Q_OS_UNIX
    // A reader that goes away (a script's pipe) must not end the upload half way, with the port held.
    std::signal(SIGPIPE, SIG_IGN);
    raiseOpenFileLimit();
#endif
    SignalWatcher watcher;

    const Ports ports = resolvePorts(line.ports);
    if (!ports.error.isEmpty()) {
        std::fprintf(stderr, "corvane: %s\n", qPrintable(ports.error));
        return ports.status;
    }

    const QString path = FileNames::absolute(line.file);
    Output output(Output::modeFor(line.json), path, line.verbosity);
    output.setWholeBoxes(line.wholeBoxes);
    // Read once, before any port is opened: a file that cannot be sent whole goes to no instrument, and
    // every instrument gets the same bytes, the ones checked.
    const CheckedFile checked = checkFile(line.file, path, line.force, output);

    std::vector<std::unique_ptr<PortUpload>> uploads;
    for (const PortUpload::Target &target : ports.targets) {
        uploads.push_back(std::make_unique<PortUpload>(target, checked.result.file, line.retries));
        uploads.back()->setRecordTags(line.tags);
        output.watch(uploads.back().get());
    }

    const auto allDone = [&] {
        for (const auto &upload : uploads) {
            if (!upload->isDone())
                return false;
        }
        return true;
    };
    for (const auto &upload : uploads) {
        QObject::connect(upload.get(), &PortUpload::finished, qApp, [&] {
            if (allDone())
                QTimer::singleShot(0, qApp, [] { QCoreApplication::exit(0); });
        });
    }
    int interruptedBy = 0;
    QObject::connect(&watcher, &SignalWatcher::interrupted, qApp, [&](int signalNumber) {
        if (interruptedBy != 0)
            return;
        interruptedBy = signalNumber;
        // Every port closed before anything else: nothing more goes to any instrument.
        for (const auto &upload : uploads)
            upload->interrupt();
        QCoreApplication::exit(130);
    });

    for (const auto &upload : uploads) {
        output.started(upload.get());
        if (checked.refused)
            upload->fail(*checked.refused, checked.result);
        else
            upload->start();
    }
    if (!allDone())
        QCoreApplication::exec();
    sayRecordTrouble(uploads, output);

    QList<UploadStatus> statuses;
    QList<Outcome::Kind> kinds;
    for (const auto &upload : uploads) {
        statuses << upload->status();
        kinds << statuses.constLast().outcome.kind;
    }
    // Written where it still can be: after a hang-up the terminal may be gone, a log or a pipe is not.
    output.end(statuses);
#ifdef Q_OS_UNIX
    if (interruptedBy == SIGHUP)
        return 128 + SIGHUP;
#endif
    return exitStatus(kinds);
}
