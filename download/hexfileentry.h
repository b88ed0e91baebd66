#pragma once

#include "commondialog.h"
#include "failure.h"
#include "hexfile.h"
#include "preflight.h"

#include <QObject>
#include <QString>
#include <QTimer>
#include <memory>
#include <optional>

// The file an upload sends, the same way for every front: chosen in the file dialog (the window) or named
// (the terminal), read once and checked, the File Check asked. A file that cannot be read is offered
// again (Retry) or given up (Cancel). It ends in a typed result: the checked file an Upload starts from,
// or why there is none.
//
// Its questions are typed requests the host answers when it likes: at once from inside the request, as
// the window's modal boxes do, or later. Nothing here waits on the call stack, and a large file is read a
// slice at a time so the window keeps its turns.
class HexFileEntry : public QObject {
    Q_OBJECT

public:
    struct Request {
        enum class Kind {
            ChooseFile,    // answerFile: the chosen file's full path, or empty for Cancel
            RetryOrCancel, // answer: true for Retry (the file is read again)
            FileCheck,     // answer: true to send a file that is not Intel HEX anyway
        };
        Kind kind = Kind::ChooseFile;
        FileDialogRequest dialog;       // ChooseFile: the file-name field, the caption, the folder
        QString path;                   // RetryOrCancel, FileCheck: the file as chosen
        std::optional<Failure> failure; // RetryOrCancel: why it cannot be read
        int problemLine = 0;            // FileCheck: the first line that is not Intel HEX
        QString problem;                // FileCheck: what is wrong with it
    };

    struct Result {
        enum class Kind {
            Checked,    // `file` is ready to go out
            NotChosen,  // Cancel in the file dialog (`failure` says so); nothing to record
            Unreadable, // Cancel after `failure` reading the file
            Refused,    // the File Check answered No; `file` is the file as read
            Abandoned,  // the host gave up the entry
        };
        Kind kind = Kind::NotChosen;
        QString path; // as chosen or named; empty when none was chosen
        std::shared_ptr<const HexFile> file;
        std::optional<Failure> failure;

        bool checked() const { return kind == Kind::Checked; }
    };

    explicit HexFileEntry(QObject *parent = nullptr);
    ~HexFileEntry() override;

    // The file dialog as an upload opens it: its file-name field, its caption, and where it opens.
    static FileDialogRequest openRequest(const QString &folder);

    // From the file dialog on; `folder` is where it opens (empty for the dialog's own choice).
    void choose(const QString &folder = {});
    // From the read on, for a file named already. `shownAs`, when given, names the file in every text
    // and in the result instead of `path` (the whole path of a file opened by a relative one).
    void open(const QString &path, const QString &shownAs = {});
    // Reads the whole file at once rather than in slices: for a front with no window to keep alive.
    void setReadInOneGo(bool inOneGo) { m_inOneGo = inOneGo; }

    // Answers the request that waits: Retry or Yes (true), Cancel or No (false).
    void answer(bool yes);
    // Answers the file dialog: the chosen file's full path, or empty for Cancel.
    void answerFile(const QString &path);
    // Gives the entry up: it ends as abandoned, without a request or a box.
    void cancel();

    bool isRunning() const { return m_running; }
    bool awaitsAnswer() const { return m_asked && !m_answer; }
    // The file as chosen or named, once it is.
    const QString &path() const { return m_path; }

signals:
    void requested(const HexFileEntry::Request &request);
    void finished(const HexFileEntry::Result &result);

private:
    struct Answer {
        bool yes = false;
        QString file;
    };
    enum class Stage { Choosing, Reading, AskingRetry, AskingFileCheck };

    void begin(Stage stage);
    void run();
    bool ask(const Request &request);
    void take(const Answer &answer);
    void end(Result::Kind kind);

    CommonDialog m_dialog;
    std::unique_ptr<Preflight> m_preflight; // while the file is being read
    QTimer m_continue;
    bool m_inOneGo = false;

    bool m_running = false;
    bool m_inRun = false;
    bool m_asked = false;
    std::optional<Answer> m_answer;
    Stage m_stage = Stage::Choosing;
    QString m_path;
    QString m_shownAs;
    std::shared_ptr<const HexFile> m_file;
    std::optional<Failure> m_failure;
};
