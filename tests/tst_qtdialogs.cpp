// The real boxes and file dialog, offscreen: icon, buttons, default button, what each answer returns,
// and the file dialog's title and name field. Answered by a timer that finds the modal widget.
#include "fonts.h"
#include "frmmainmenu.h"
#include "ptypair.h"
#include "qtdialogs.h"

#include <QClipboard>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTextLayout>
#include <QTimer>
#include <QtTest>
#include <functional>

namespace {

// Runs `act` on the modal widget as soon as one is shown.
void whenModal(std::function<void(QWidget *)> act) {
    // The timer has no parent and deletes itself after the first modal widget it sees, so one call
    // serves one dialog. Arm it before the blocking call that opens the dialog: its ticks are
    // delivered by the dialog's own event loop.
    auto *poll = new QTimer;
    poll->setInterval(10);
    QObject::connect(poll, &QTimer::timeout, [poll, act] {
        if (QWidget *modal = QApplication::activeModalWidget()) {
            // Stopped before `act` runs, because clicks and key presses may process events and a
            // second tick would answer twice. Deletion is deferred, since deleting the timer here
            // would destroy the lambda that is still running.
            poll->stop();
            poll->deleteLater();
            act(modal);
        }
    });
    poll->start();
}

// What a box showed, copied while it is open, because the checks run after messageBox() has
// returned.
struct SeenBox {
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons buttons;
    QMessageBox::StandardButton defaultButton = QMessageBox::NoButton;
    int width = 0;
};

// Answers the next box by pressing `press`, or by the key `key` when press is NoButton.
void answerBox(SeenBox &seen, QMessageBox::StandardButton press, Qt::Key key = Qt::Key_unknown) {
    // `seen` is captured by reference and filled in later, so it has to live until the box has
    // been answered.
    whenModal([&seen, press, key](QWidget *modal) {
        auto *box = qobject_cast<QMessageBox *>(modal);
        // Some other modal widget is closed so that the blocked call can return; `seen` then keeps
        // its old values and the comparisons fail.
        if (!box) {
            modal->close();
            return;
        }
        // Everything is read before the button is pressed, since the press closes the box.
        seen.title = box->windowTitle();
        seen.text = box->text();
        seen.icon = box->icon();
        seen.buttons = box->standardButtons();
        seen.width = box->width();
        // A box may have no default button, so the null pointer is turned into NoButton before it
        // is looked up.
        seen.defaultButton =
            box->defaultButton() ? box->standardButton(box->defaultButton()) : QMessageBox::NoButton;
        if (press != QMessageBox::NoButton)
            box->button(press)->click();
        else
            QTest::keyClick(box, key);
    });
}

} // namespace

// QtTest stores table columns as QVariant, so these types must be known to the meta-type system
// before addColumn() and QFETCH use them.
Q_DECLARE_METATYPE(Dialogs::Icon)
Q_DECLARE_METATYPE(Dialogs::Buttons)
Q_DECLARE_METATYPE(QMessageBox::Icon)
Q_DECLARE_METATYPE(QMessageBox::StandardButton)

class TestQtDialogs : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void messageBoxes_data();
    void messageBoxes();
    void lineBreaksShowAsLineBreaks();
    void pathsAreNeverBrokenInside_data();
    void pathsAreNeverBrokenInside();
    void theProgramClosesItsOwnBox();
    void captionIsNeverCut();
    void fileDialogChoosesAFile();
    void fileDialogCancelled();
    void hexPatternMatchesEveryCase_data();
    void hexPatternMatchesEveryCase();
    void fileDialogListsHexFilesWhateverTheCase();
    void environmentKeepsQtsOwnFileDialog();
    void closeBoxOfTheWindowHasYesAsDefault();
};

void TestQtDialogs::initTestCase() {
    installFontSubstitutions();
    // A box is often the only window open here. Without this, closing it would ask the application
    // to quit, while later tests still need their event loops.
    QApplication::setQuitOnLastWindowClosed(false);
}

// A row says how the box is asked for, how it is answered (a button, or a key when press is
// NoButton), what Qt must show and which number must come back. Key is 0 in the rows that press a
// button, where it is not used.
void TestQtDialogs::messageBoxes_data() {
    QTest::addColumn<Dialogs::Icon>("icon");
    QTest::addColumn<Dialogs::Buttons>("buttons");
    QTest::addColumn<QMessageBox::StandardButton>("press");
    QTest::addColumn<int>("key");
    QTest::addColumn<QMessageBox::Icon>("qtIcon");
    // The buttons are compared as an int because they are several flags joined, such as Retry |
    // Cancel.
    QTest::addColumn<int>("qtButtons");
    QTest::addColumn<QMessageBox::StandardButton>("qtDefault");
    QTest::addColumn<int>("answer");

    const int ok = QMessageBox::Ok;
    const int retryCancel = QMessageBox::Retry | QMessageBox::Cancel;
    const int yesNo = QMessageBox::Yes | QMessageBox::No;
    const auto none = QMessageBox::NoButton;
    QTest::newRow("information, OK") << Dialogs::Information << Dialogs::OkOnly << QMessageBox::Ok << 0
                                     << QMessageBox::Information << ok << QMessageBox::Ok
                                     << int(Dialogs::vbOK);
    // With a single button, Escape counts as that button, so the answer is vbOK and not a cancel.
    QTest::newRow("warning, OK, Escape")
        << Dialogs::Warning << Dialogs::OkOnly << none << int(Qt::Key_Escape) << QMessageBox::Warning << ok
        << QMessageBox::Ok << int(Dialogs::vbOK);
    QTest::newRow("error, OK") << Dialogs::Error << Dialogs::OkOnly << QMessageBox::Ok << 0
                               << QMessageBox::Critical << ok << QMessageBox::Ok << int(Dialogs::vbOK);
    QTest::newRow("retry") << Dialogs::Warning << Dialogs::RetryCancel << QMessageBox::Retry << 0
                           << QMessageBox::Warning << retryCancel << QMessageBox::Retry
                           << int(Dialogs::vbRetry);
    QTest::newRow("cancel") << Dialogs::Warning << Dialogs::RetryCancel << QMessageBox::Cancel << 0
                            << QMessageBox::Warning << retryCancel << QMessageBox::Retry
                            << int(Dialogs::vbCancel);
    // Escape answers Cancel although Retry is the default button; the default matters to Return.
    QTest::newRow("retry/cancel, Escape")
        << Dialogs::Warning << Dialogs::RetryCancel << none << int(Qt::Key_Escape) << QMessageBox::Warning
        << retryCancel << QMessageBox::Retry << int(Dialogs::vbCancel);
    QTest::newRow("yes") << Dialogs::Question << Dialogs::YesNo << QMessageBox::Yes << 0
                         << QMessageBox::Question << yesNo << QMessageBox::Yes << int(Dialogs::vbYes);
    QTest::newRow("no") << Dialogs::Question << Dialogs::YesNo << QMessageBox::No << 0
                        << QMessageBox::Question << yesNo << QMessageBox::Yes << int(Dialogs::vbNo);
    QTest::newRow("yes/no, Return takes the default")
        << Dialogs::Question << Dialogs::YesNo << none << int(Qt::Key_Return) << QMessageBox::Question
        << yesNo << QMessageBox::Yes << int(Dialogs::vbYes);
    // There is no Cancel among these buttons, so Escape has to come back as No.
    QTest::newRow("yes/no, Escape") << Dialogs::Question << Dialogs::YesNo << none << int(Qt::Key_Escape)
                                    << QMessageBox::Question << yesNo << QMessageBox::Yes
                                    << int(Dialogs::vbNo);
    // The buttons are the same two as for YesNo and just the default moves: Return now gives vbNo,
    // where the row for YesNo gives vbYes.
    QTest::newRow("yes/no with No the default, Return")
        << Dialogs::Question << Dialogs::YesNoDefaultNo << none << int(Qt::Key_Return)
        << QMessageBox::Question << yesNo << QMessageBox::No << int(Dialogs::vbNo);
}

void TestQtDialogs::messageBoxes() {
    QFETCH(Dialogs::Icon, icon);
    QFETCH(Dialogs::Buttons, buttons);
    QFETCH(QMessageBox::StandardButton, press);
    QFETCH(int, key);
    QFETCH(QMessageBox::Icon, qtIcon);
    QFETCH(int, qtButtons);
    QFETCH(QMessageBox::StandardButton, qtDefault);
    QFETCH(int, answer);

    QtDialogs dialogs;
    SeenBox seen;
    // Armed first, because messageBox() does not return until the box is answered.
    answerBox(seen, press, Qt::Key(key));
    // The ampersand is in the text to show that it is displayed as it stands and not taken as a
    // shortcut mark.
    QCOMPARE(dialogs.messageBox(QStringLiteral("Some text & more"), QStringLiteral("Caption"), icon, buttons),
             answer);
    QCOMPARE(seen.title, QStringLiteral("Caption"));
    QCOMPARE(seen.text, QStringLiteral("Some text & more"));
    QCOMPARE(seen.icon, qtIcon);
    QCOMPARE(int(seen.buttons), qtButtons);
    QCOMPARE(seen.defaultButton, qtDefault);
}

void TestQtDialogs::lineBreaksShowAsLineBreaks() {
    QtDialogs dialogs;
    SeenBox seen;
    answerBox(seen, QMessageBox::Ok);
    dialogs.messageBox(QStringLiteral("The following file does not exist.\r\n/opt/x/CORVANE HELP SHEET.pdf"),
                       QStringLiteral("FILE ERROR"), Dialogs::Error, Dialogs::OkOnly);
    // The shown text may carry word joiners, invisible characters that forbid a line break. They
    // are taken out before the comparison, which also expects CR LF to have become a single LF.
    QCOMPARE(seen.text.remove(QChar(WordJoiner)),
             QStringLiteral("The following file does not exist.\n/opt/x/CORVANE HELP SHEET.pdf"));
}

// The texts hold long paths and words with slashes, places where a line break is tempting. The
// `whole` column lists the pieces that have to be found unbroken in one laid-out line.
void TestQtDialogs::pathsAreNeverBrokenInside_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("whole"); // what must stand on one line each

    const QString path =
        QStringLiteral("/home/anna/firmware/releases/2024-05/lab-instrument/firmware-v2.3.1.hex");
    const QString start = QStringLiteral("There was an error reading ") + path +
                          QStringLiteral(".\r\n\r\nPlease refer to the following description: ");
    QTest::newRow("a read error") << start + QStringLiteral("File not found Error number is: 53")
                                  << QStringList{path + QLatin1Char('.')};
    // Not just the path is at stake here: the device name in brackets and "Input/output" contain
    // slashes too.
    QTest::newRow("a line failure")
        << start + QStringLiteral(
                       "The serial line on COM6 (/dev/ttyUSB1) failed: Input/output error. Error number "
                       "is: 8020\r\n\r\nThe file is fine: the line to the instrument on COM6 \u00b7 "
                       "ttyUSB1 failed while the file was going out.")
        << QStringList{path + QLatin1Char('.'), QStringLiteral("(/dev/ttyUSB1)"),
                       QStringLiteral("Input/output")};
    // section(0, -2) drops the file name and keeps the folder. The expected piece stops at the
    // first word of the help sheet's name, because a break at the blanks inside that name is
    // allowed.
    QTest::newRow("the help sheet")
        << QStringLiteral(
               "No program to open PDF files was found.\r\n\r\nThe help sheet is here:\r\n%1/CORVANE "
               "HELP SHEET.pdf")
               .arg(path.section(QLatin1Char('/'), 0, -2))
        << QStringList{path.section(QLatin1Char('/'), 0, -2) + QStringLiteral("/CORVANE")};
}

// The box's text laid out as its label draws it (its font, its width, breaking at word boundaries): a
// line never ends inside a path, nor after "(/". Copying the box (Windows) gives the text as it is.
void TestQtDialogs::pathsAreNeverBrokenInside() {
    QFETCH(QString, text);
    QFETCH(QStringList, whole);
    QtDialogs dialogs;
    QStringList lines;
    int drawnLines = 0;
    // Filled and checked on Windows alone, hence the attribute for the other platforms.
    [[maybe_unused]] QString copied;
    whenModal([&](QWidget *modal) {
        auto *box = qobject_cast<QMessageBox *>(modal);
        QVERIFY(box);
        // The name Qt itself gives to the label that holds a message box's text.
        auto *label = box->findChild<QLabel *>(QStringLiteral("qt_msgbox_label"));
        QVERIFY(label);
        const QString shown = label->text();
        const int width = label->contentsRect().width();
        // As the label's painter lays it out: a line end is a line separator there.
        QTextLayout layout(QString(shown).replace(QLatin1Char('\n'), QChar::LineSeparator), label->font());
        // This mode breaks inside a word when the word alone is wider than the line, so a path
        // that does not fit the label shows up as broken too.
        QTextOption option;
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        layout.setTextOption(option);
        layout.beginLayout();
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            line.setLineWidth(width);
            // The line separator replaced one character by one, so positions in the layout are
            // also valid in `shown`. Joiners and outer blanks go, so that the pieces can be
            // searched for as plain text.
            lines << shown.mid(line.textStart(), line.textLength()).remove(QChar(WordJoiner)).trimmed();
        }
        layout.endLayout();
        // The layout measured here is the one the label draws: as many lines.
        drawnLines = label->heightForWidth(width) / QFontMetrics(label->font()).lineSpacing();
#ifdef Q_OS_WIN
        // Windows copies a box's whole text with Ctrl+C.
        QTest::keyClick(box, Qt::Key_C, Qt::ControlModifier);
        copied = QGuiApplication::clipboard()->text();
#endif
        // Pressed last: the label has to exist while it is measured.
        box->button(QMessageBox::Ok)->click();
    });
    dialogs.messageBox(text, QStringLiteral("ERROR"), Dialogs::Warning, Dialogs::OkOnly);
    const QString all = lines.join(QLatin1String(" | "));
    // Even the shortest text has a path line, an empty line and a description. Fewer than three
    // lines means that the box was not measured.
    QVERIFY2(lines.size() > 2, qPrintable(all));
    // The drawn count is a height divided by the line spacing with the remainder dropped, and the
    // height may include margins, so a difference of one line is accepted.
    QVERIFY2(qAbs(drawnLines - int(lines.size())) <= 1,
             qPrintable(QStringLiteral("%1 lines drawn: %2").arg(drawnLines).arg(all)));
    for (const QString &piece : std::as_const(whole)) {
        const bool onOneLine = std::any_of(lines.cbegin(), lines.cend(),
                                           [&](const QString &line) { return line.contains(piece); });
        QVERIFY2(onOneLine, qPrintable(piece + QStringLiteral(" is broken: ") + all));
    }
    // A line that ends in a slash was broken inside a path, even if the listed pieces were found.
    for (const QString &line : std::as_const(lines))
        QVERIFY2(!line.endsWith(QLatin1String("(/")) && !line.endsWith(QLatin1Char('/')), qPrintable(all));
#ifdef Q_OS_WIN
    QVERIFY2(!copied.contains(QChar(WordJoiner)), qPrintable(copied));
    QVERIFY2(copied.contains(QString(text).replace(QStringLiteral("\r\n"), QStringLiteral("\n"))),
             qPrintable(copied));
#endif
}

// A box whose question is out of date is closed by the program: its call returns as if closed otherwise,
// and a box of another caption stays.
void TestQtDialogs::theProgramClosesItsOwnBox() {
    QtDialogs dialogs;
    // The first call names another caption and must leave the box open; the second one, 200 ms
    // later, closes it.
    QTimer::singleShot(100, [&] { dialogs.closeBox(QStringLiteral("Upload Error")); });
    QTimer::singleShot(300, [&] { dialogs.closeBox(QStringLiteral("Shutdown")); });
    QElapsedTimer clock;
    clock.start();
    const int answer = dialogs.messageBox(QStringLiteral("Do you want to shutdown this program?"),
                                          QStringLiteral("Shutdown"), Dialogs::Question, Dialogs::YesNo);
    // The box has just Yes and No, yet a close by the program is reported as vbCancel, so a caller
    // can tell it from an answer.
    QCOMPARE(answer, int(Dialogs::vbCancel));
    // A box wrongly closed by the first call would end after about 100 ms. The limit is below 300
    // because the clock starts a little after the timers.
    QVERIFY2(clock.elapsed() >= 250, qPrintable(QString::number(clock.elapsed())));
    QVERIFY(!QApplication::activeModalWidget());
    // None open: nothing happens.
    dialogs.closeBox(QStringLiteral("Shutdown"));
}

// A short text with a longer caption ("Invalid Port!!!" under "COMM ERROR"): the box takes the caption's
// width and the title bar's buttons.
void TestQtDialogs::captionIsNeverCut() {
    QtDialogs dialogs;
    // The second caption has 24 characters against the 15 of the text, so a box sized by its text
    // alone would be too narrow.
    for (const QString &caption :
         {QStringLiteral("COMM ERROR"), QStringLiteral("A caption of some length")}) {
        SeenBox seen;
        answerBox(seen, QMessageBox::Ok);
        dialogs.messageBox(QStringLiteral("Invalid Port!!!"), caption, Dialogs::Error, Dialogs::OkOnly);
        QFont bold = QApplication::font();
        bold.setBold(true);
        const int needed = QFontMetrics(bold).horizontalAdvance(caption) + TitleBarButtonsWidth;
        QVERIFY2(seen.width >= needed,
                 qPrintable(QStringLiteral("%1: %2 < %3").arg(caption).arg(seen.width).arg(needed)));
    }
}

// Types a full path into the name field of Qt's dialog and expects exactly that path back. What
// the dialog showed is noted before that and compared after the call has returned.
void TestQtDialogs::fileDialogChoosesAFile() {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("firmware.hex"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();

    // The false asks for Qt's own dialog. Its parts are widgets that findChild() can reach, which
    // a native dialog does not offer.
    QtDialogs dialogs(nullptr, false);
    QVERIFY(!dialogs.usesNativeFileDialog());
    QString title, nameField, filterShown, folder;
    QStringList filters;
    bool qtOwn = false;
    whenModal([&](QWidget *modal) {
        auto *dialog = qobject_cast<QFileDialog *>(modal);
        if (!dialog) {
            modal->close();
            return;
        }
        title = dialog->windowTitle();
        filters = dialog->nameFilters();
        folder = dialog->directory().absolutePath();
        // "fileTypeCombo" and "fileNameEdit" are object names inside Qt's dialog. They are looked
        // up at run time, so a null result has to be handled.
        if (auto *types = dialog->findChild<QComboBox *>(QStringLiteral("fileTypeCombo")))
            filterShown = types->currentText();
        qtOwn = dialog->testOption(QFileDialog::DontUseNativeDialog);
        auto *edit = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
        // Without the name field nothing can be typed; rejecting the dialog lets getOpenFileName()
        // return, and the comparison then fails.
        if (!edit) {
            dialog->reject();
            return;
        }
        // Read before setText() replaces it, because the pattern the field starts with is one of
        // the things checked.
        nameField = edit->text();
        edit->setText(path);
        QTest::keyClick(edit, Qt::Key_Return);
    });
    QCOMPARE(dialogs.getOpenFileName(
                 {QStringLiteral("*.hex"), QStringLiteral("Browse for file to download..."), dir.path()}),
             path);
    QCOMPARE(title, QStringLiteral("Browse for file to download..."));
    QCOMPARE(nameField, QStringLiteral("*.hex"));
    // The operator reads the plain pattern; the case-blind one does the matching.
    QCOMPARE(filters, QStringList{"Intel HEX files (*.hex) (*.[hH][eE][xX])"});
    QCOMPARE(filterShown, QStringLiteral("Intel HEX files (*.hex)"));
    QCOMPARE(folder, QFileInfo(dir.path()).absoluteFilePath());
    QVERIFY(qtOwn);
}

void TestQtDialogs::fileDialogCancelled() {
    QtDialogs dialogs(nullptr, false);
    whenModal([](QWidget *modal) {
        if (auto *dialog = qobject_cast<QFileDialog *>(modal))
            dialog->reject();
        else
            modal->close();
    });
    // Cancelling gives an empty string. A null and an empty QString compare equal, so this does
    // not tell them apart.
    QCOMPARE(dialogs.getOpenFileName({QStringLiteral("*.hex"), QStringLiteral("Title"), {}}), QString());
}

void TestQtDialogs::hexPatternMatchesEveryCase_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("matches");

    QTest::newRow("lower case") << "firmware.hex" << true;
    QTest::newRow("upper case") << "FIRMWARE.HEX" << true;
    QTest::newRow("mixed") << "a.Hex" << true;
    QTest::newRow("blanks in the name") << "new firmware 2.hEX" << true;
    QTest::newRow("another extension") << "notes.txt" << false;
    QTest::newRow("longer extension") << "x.hexa" << false;
    QTest::newRow("no dot") << "hex" << false;
}

// Matched case-sensitively, as GTK's dialog matches its patterns.
void TestQtDialogs::hexPatternMatchesEveryCase() {
    QFETCH(QString, name);
    QFETCH(bool, matches);
    // Letters become a pair of both cases while the star and the dot stay: "hex" turns into
    // [hH][eE][xX].
    const QString pattern = caseBlindPattern(QStringLiteral("*.hex"));
    QCOMPARE(pattern, QStringLiteral("*.[hH][eE][xX]"));
    // The expression made from a wildcard is anchored at both ends, so "x.hexa" fails although it
    // contains ".hex". No case option is set, so the brackets alone must accept "a.Hex".
    const QRegularExpression glob(QRegularExpression::wildcardToRegularExpression(pattern));
    QCOMPARE(glob.match(name).hasMatch(), matches);
}

// Qt's own dialog understands the pattern too: it lists every .hex file and nothing else.
void TestQtDialogs::fileDialogListsHexFilesWhateverTheCase() {
    QTemporaryDir dir;
    for (const char *name : {"firmware.hex", "FIRMWARE.HEX", "a.Hex", "notes.txt", "x.hexa", "hex"}) {
        QFile file(dir.filePath(QString::fromLatin1(name)));
        QVERIFY(file.open(QIODevice::WriteOnly));
    }

    QtDialogs dialogs(nullptr, false);
    QStringList listed;
    whenModal([&](QWidget *modal) {
        auto *dialog = qobject_cast<QFileDialog *>(modal);
        auto *view = dialog ? dialog->findChild<QListView *>(QStringLiteral("listView")) : nullptr;
        if (!view) {
            modal->close();
            return;
        }
        // The folder is read in the background: wait until the reader says it is done (a folder read
        // before may not be said again: at most 3 s), and the list has then stayed the same for a while.
        auto loaded = std::make_shared<bool>(false);
        // The lambdas below run after this callback has returned, so what they share is held by
        // shared pointers and captured by value.
        auto since = std::make_shared<QElapsedTimer>();
        since->start();
        if (auto *files = dialog->findChild<QFileSystemModel *>()) {
            // The temporary folder may be reached through a symbolic link; both sides are made
            // canonical so that the same folder compares equal.
            const QString folder = QFileInfo(dir.path()).canonicalFilePath();
            // Connected before setDirectory(), or the signal for a quickly read folder could be
            // missed. With the dialog as context the connection ends with it.
            QObject::connect(files, &QFileSystemModel::directoryLoaded, dialog, [=](const QString &path) {
                *loaded = *loaded || QFileInfo(path).canonicalFilePath() == folder;
            });
        } else {
            *loaded = true;
        }
        dialog->setDirectory(dir.path());
        // Owned by the dialog, so it cannot fire after the view it looks at is gone.
        auto *poll = new QTimer(dialog);
        auto clock = std::make_shared<QElapsedTimer>();
        auto lastCount = std::make_shared<int>(-1);
        clock->start();
        QObject::connect(poll, &QTimer::timeout, [=, &listed] {
            const QModelIndex root = view->rootIndex();
            const int count = view->model()->rowCount(root);
            // The last count starts at -1, so the first tick is taken as a change and restarts the
            // clock.
            if (count != *lastCount) {
                *lastCount = count;
                clock->restart();
                return;
            }
            // Three things must hold: the folder is reported as read or 3 s have passed, there is
            // at least one row, and the count has been the same for 300 ms, about 15 ticks.
            if (!(*loaded || since->elapsed() > 3000) || count == 0 || clock->elapsed() < 300)
                return;
            poll->stop();
            for (int row = 0; row < count; ++row) {
                const QModelIndex index = view->model()->index(row, 0, root);
                // An entry that the filter excludes can remain in the model as a hidden or
                // disabled row, so neither kind counts as listed.
                if (!view->isRowHidden(row) && (view->model()->flags(index) & Qt::ItemIsEnabled))
                    listed << index.data().toString();
            }
            // The rows have been collected, so the dialog is cancelled; the path returned is of no
            // interest here.
            dialog->reject();
        });
        poll->start(20);
    });
    dialogs.getOpenFileName({QStringLiteral("*.hex"), QStringLiteral("Browse for file to download..."), {}});
    // The model's order does not matter after this. Sorting goes by character code, capitals
    // first: F (70), a (97), f (102).
    listed.sort();
    QCOMPARE(listed, (QStringList{"FIRMWARE.HEX", "a.Hex", "firmware.hex"}));
}

void TestQtDialogs::environmentKeepsQtsOwnFileDialog() {
    const QByteArray before = qgetenv("CORVANE_QT_FILE_DIALOG");
    // Removed first, so that a value inherited from the surrounding shell cannot decide the first
    // check.
    qunsetenv("CORVANE_QT_FILE_DIALOG");
    QVERIFY(QtDialogs(nullptr, true).usesNativeFileDialog());
    // The constructor argument still asks for the native dialog; the variable has to win over it.
    qputenv("CORVANE_QT_FILE_DIALOG", "1");
    QVERIFY(!QtDialogs(nullptr, true).usesNativeFileDialog());
    qputenv("CORVANE_QT_FILE_DIALOG", before);
}

void TestQtDialogs::closeBoxOfTheWindowHasYesAsDefault() {
    // Locals are destroyed in reverse order, so a guard declared before the window lasts for the
    // window's whole life.
    const PortMapGuard noPorts(QStringLiteral("99=/nonexistent/corvane-port"));
    frmMainMenu window;
    int ends = 0;
    // The end action just counts here, which lets the test go on after the window has agreed to
    // close.
    window.setEndAction([&] { ++ends; });
    window.show();

    SeenBox seen;
    answerBox(seen, QMessageBox::NoButton, Qt::Key_Escape);
    // Escape means No: the window refuses the close, close() returns false and the end action has
    // not run.
    QVERIFY(!window.close());
    QCOMPARE(ends, 0);
    QCOMPARE(seen.title, QStringLiteral("Shutdown"));
    QCOMPARE(seen.text, QStringLiteral("Do you want to shutdown this program?"));
    QCOMPARE(seen.icon, QMessageBox::Question);
    QCOMPARE(seen.defaultButton, QMessageBox::Yes);

    // Return takes the default button, Yes, and the end action must then run exactly once.
    answerBox(seen, QMessageBox::NoButton, Qt::Key_Return);
    window.close();
    QCOMPARE(ends, 1);
}

// Message boxes and file dialogs are widgets and need a QApplication, which this macro creates
// before it runs the tests.
QTEST_MAIN(TestQtDialogs)
#include "tst_qtdialogs.moc"
