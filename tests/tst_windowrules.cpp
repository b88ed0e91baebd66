// The window's pure rules: the port number read back from a list entry, where the window is placed,
// the help sheet's path and the texts of the port test's error box.
#include "failure.h"
#include "frmmainmenu.h"
#include "placement.h"
#include "portnumber.h"

#include <QtTest>

// Each rule is called with plain values and its result compared, with no window built. Qt Test
// runs the private slots in the order declared; a slot whose name ends in _data first fills a
// table, and the slot named without that ending then runs once per row, fetching the columns by
// name. Column types must therefore match in the table, in the streamed values and in the fetch.
class TestWindowRules : public QObject {
    Q_OBJECT

private slots:
    void portNumberFromEntry_data();
    void portNumberFromEntry();
    void portNumberOverflow_data();
    void portNumberOverflow();
    void placement_data();
    void placement();
    void helpSheetPathJoinsWithTheSeparator();
    void commErrorTexts_data();
    void commErrorTexts();
    void noPortMessageIsComposedOfItsPieces();
};

void TestWindowRules::portNumberFromEntry_data() {
    QTest::addColumn<QString>("entry");
    QTest::addColumn<int>("port");

    QTest::newRow("COM1") << "COM1" << 1;
    QTest::newRow("COM16") << "COM16" << 16;
    // The blanks go before three characters are skipped; skipping first would leave "M7 " here,
    // and so 0.
    QTest::newRow("blanks at both ends") << " COM7 " << 7;
    QTest::newRow("tab and blanks") << "\t COM12  " << 12;
    // Past the first three characters stands "bo1", which does not begin with a number, so the
    // result is 0 and not a failure.
    QTest::newRow("initial text") << "Combo1" << 0;
    QTest::newRow("empty") << "" << 0;
    QTest::newRow("three characters") << "COM" << 0;
    // Tells the rounding apart from half-up, which would give 3; the 3.5 row gives 4 either way.
    QTest::newRow("half rounds to even below") << "COM2.5" << 2;
    QTest::newRow("half rounds to even above") << "COM3.5" << 4;
    QTest::newRow("below half") << "COM4.49" << 4;
    QTest::newRow("above half") << "COM4.51" << 5;
    QTest::newRow("fraction only") << "COM.5" << 0;
    QTest::newRow("trailing point") << "COM7." << 7;
    QTest::newRow("leading zeros") << "COM007" << 7;
    QTest::newRow("text after the number") << "COM3 (USB)" << 3;
    QTest::newRow("device and description after the number")
        << QStringLiteral("COM5  ttyUSB0 \u00B7 FT232R USB UART \u00B7 S/N A50285BI") << 5;
    QTest::newRow("a pseudo-terminal after the number") << "COM12  pts/3" << 12;
    // Reads 1.6 and rounds it to 2; stopping at the first point would give 1.
    QTest::newRow("second point ends the number") << "COM1.6.9" << 2;
    QTest::newRow("blank after COM") << "COM 5" << 5;
    QTest::newRow("plus sign") << "COM+6" << 6;
    QTest::newRow("minus sign") << "COM-3" << -3;
    QTest::newRow("minus half to even") << "COM-2.5" << -2;
    QTest::newRow("any three letters") << "XYZ9" << 9;
    QTest::newRow("lower case") << "com4" << 4;
    QTest::newRow("letters before digits") << "COMx4" << 0;
    QTest::newRow("sign alone") << "COM-" << 0;
    // Reading stops at the "e"; taken as an exponent it would give 1000.
    QTest::newRow("exponent is not read") << "COM1e3" << 1;
    QTest::newRow("largest") << "COM32767" << 32767;
    QTest::newRow("half below the largest, to even") << "COM32766.5" << 32766;
    QTest::newRow("smallest") << "COM-32768" << -32768;
}

void TestWindowRules::portNumberFromEntry() {
    QFETCH(QString, entry);
    QFETCH(int, port);
    // The leading :: is needed: inside the class the bare name finds this slot, which takes no
    // argument. The cast gives both sides of the comparison the same type.
    QCOMPARE(int(::portNumberFromEntry(entry)), port);
}

void TestWindowRules::portNumberOverflow_data() {
    QTest::addColumn<QString>("entry");

    QTest::newRow("COM99999") << "COM99999";
    QTest::newRow("just above") << "COM32768";
    // The range is judged after rounding: 32767.5 goes to the even 32768, one past the largest,
    // while 32766.5 in the other table still fits.
    QTest::newRow("half above largest") << "COM32767.5";
    QTest::newRow("just below") << "COM-32769";
    // 400 nines exceed the largest double, about 1.8e308, and must still end in failure 6.
    QTest::newRow("digits beyond a double") << (QStringLiteral("COM") + QString(400, QLatin1Char('9')));
}

void TestWindowRules::portNumberOverflow() {
    QFETCH(QString, entry);
    try {
        ::portNumberFromEntry(entry);
        // Reached only when the call returned normally, so a value out of range can't pass
        // unnoticed.
        QFAIL("no failure");
    } catch (const Failure &failure) {
        QCOMPARE(failure.number(), 6);
    }
}

void TestWindowRules::placement_data() {
    QTest::addColumn<float>("screenWidth");
    QTest::addColumn<float>("screenHeight");
    QTest::addColumn<float>("windowWidth");
    QTest::addColumn<float>("windowHeight");
    QTest::addColumn<float>("left");
    QTest::addColumn<float>("top");

    QTest::newRow("narrower") << 9000.f << 9000.f << 9885.f << 7380.f << 0.f << 0.f;
    // Equal width does not count as wider: top stays 0, although centring would give (9000 - 7380)
    // / 2 = 810.
    QTest::newRow("exactly as wide") << 9885.f << 9000.f << 9885.f << 7380.f << 0.f << 0.f;
    QTest::newRow("narrower, taller") << 9000.f << 20000.f << 9885.f << 7380.f << 0.f << 0.f;
    // (19200 - 9885) / 2 = 4657.5 and (10800 - 7381) / 2 = 1709.5; whole-number division would
    // lose the halves.
    QTest::newRow("wider: centred, half twips kept")
        << 19200.f << 10800.f << 9885.f << 7381.f << 4657.5f << 1709.5f;
    // Width alone decides whether to centre, and top is not held at 0: (6000 - 7380) / 2 = -690.
    QTest::newRow("wider, less tall: negative top")
        << 12000.f << 6000.f << 9885.f << 7380.f << 1057.5f << -690.f;
    QTest::newRow("one twip wider") << 9886.f << 7380.f << 9885.f << 7380.f << 0.5f << 0.f;
}

void TestWindowRules::placement() {
    QFETCH(float, screenWidth);
    QFETCH(float, screenHeight);
    QFETCH(float, windowWidth);
    QFETCH(float, windowHeight);
    QFETCH(float, left);
    QFETCH(float, top);
    const FormPlace where = formLoadPlace(screenWidth, screenHeight, windowWidth, windowHeight);
    QCOMPARE(where.Left, left);
    QCOMPARE(where.Top, top);
}

void TestWindowRules::helpSheetPathJoinsWithTheSeparator() {
    QCOMPARE(helpSheetPath(QStringLiteral("/opt/corvane/bin")),
             QStringLiteral("/opt/corvane/bin/CORVANE HELP SHEET.pdf"));
    // Blanks in the folder stay as they are, neither quoted nor escaped.
    QCOMPARE(helpSheetPath(QStringLiteral("/tmp/with blanks")),
             QStringLiteral("/tmp/with blanks/CORVANE HELP SHEET.pdf"));
    // The root folder already ends in the separator: no doubled one.
    QCOMPARE(helpSheetPath(QStringLiteral("/")), QStringLiteral("/CORVANE HELP SHEET.pdf"));
}

void TestWindowRules::commErrorTexts_data() {
    QTest::addColumn<int>("number");
    QTest::addColumn<QString>("description");
    QTest::addColumn<QString>("text");

    // Nothing between the description and " Error number is: ", as the text is given.
    QTest::newRow("8002") << 8002 << "COM9 is not a serial port of this computer."
                          << "Invalid Port!!!";
    // This number has a fixed text; the description passed in must not show up in it.
    QTest::newRow("8005") << 8005 << "anything"
                          << "Port Already Open!!!";
    QTest::newRow("overflow")
        << 6 << "Overflow"
        << "Error with Comm Port!!!  Please refer to the following description: Overflow Error number is: 6";
    // Two blanks remain in the middle: one ends the lead-in, the other begins " Error number is:
    // ".
    QTest::newRow("empty description")
        << 8011 << ""
        << "Error with Comm Port!!!  Please refer to the following description:  Error number is: 8011";
}

void TestWindowRules::commErrorTexts() {
    QFETCH(int, number);
    QFETCH(QString, description);
    QFETCH(QString, text);
    QCOMPARE(frmMainMenu::commErrorText(number, description), text);
}

void TestWindowRules::noPortMessageIsComposedOfItsPieces() {
    // The adjacent literals join into one string, compared exactly, down to the CR LF pairs and
    // the two blanks after "detected.".
    const QString expected = "\r\nNo COM PORT was detected.  \r\n\r\nTo use this program to load a .HEX file "
                             "onto a Valdrenna machine it "
                             "will be necessary to connect a RS-232 cable.\r\n\r\nThis can be through a "
                             "normal RS-232 port or by using a "
                             "USB to RS-232 cable.";
    QCOMPARE(frmMainMenu::noPortMessage(), expected);
}

// Starts without a GUI application, so no display is needed; a slot that created a widget would
// not work here.
QTEST_GUILESS_MAIN(TestWindowRules)
#include "tst_windowrules.moc"
