/*
 * Drives the relay form's log box through AddLog and two buttons and reads the result back from
 * Memo1; LogLineText and LogTimeStamp are also checked on their own. init() and cleanup() surround
 * each test with a new form, a new configuration home and a message box handler that records
 * requests instead of showing them. AppClosing, the terminated state and that handler belong to
 * the whole process, so they are set back each time. The last two tests look past the text, at
 * memory and at the rows as laid out.
 */
#include "TTestRig.h"

#include "relay/DistLog.h"
#include "relay/TDistForm.h"
#include "serial/EnumDevices.h"

#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBlock>

#include <fcntl.h>
#include <unistd.h>

// The event log of the Information window.
class tst_EventLog : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void stampedLineIsDateTimeAndText();
    void timeStamp_data();
    void timeStamp();
    void lineText_data();
    void lineText();
    void capKeepsTwoHundredOldLinesAndTheNewest();
    void directlyAppendedLinesAreTrimmedAtTheNextAddLog();
    void reentryShowsErrorOneAndDropsTheLine();
    void nothingIsLoggedWhileClosing();
    void clearLogEmptiesTheBox();
    void availablePortsAreListedBetweenTwoBlankLines();
    void memoryStaysFlatOverAHundredThousandLines();
    void longLinesShowTheirStart_data();
    void longLinesShowTheirStart();

private:
    // An empty box gives a list with one empty string, not an empty list, because split() keeps
    // empty parts; the tests of an emptied box therefore look at the text.
    QStringList lines() const { return m_form->Memo1->toPlainText().split(QLatin1Char('\n')); }
    std::unique_ptr<TTempConfigHome> m_home;
    std::unique_ptr<TDistForm> m_form;
    std::vector<TMsgDlgRequest> m_boxes;
    TMsgDlgHandler m_previous;
};

void tst_EventLog::init()
{
    AppClosing = false;
    ResetApplicationTerminated();
    m_home = std::make_unique<TTempConfigHome>();
    m_form = std::make_unique<TDistForm>();
    m_boxes.clear();
    // Answers OK at once, as a real modal box would wait for a user and hang the test. The lambda
    // holds this, so cleanup() must take it out again.
    m_previous = SetMessageDlgHandler([this](const TMsgDlgRequest &r) {
        m_boxes.push_back(r);
        return TModalResult::OK;
    });
}

void tst_EventLog::cleanup()
{
    SetMessageDlgHandler(std::move(m_previous));
    m_form.reset();
    m_home.reset();
    AppClosing = false;
}

// The clock may tick during the call, so the expected text is built just before and just after it,
// and either may match.
void tst_EventLog::stampedLineIsDateTimeAndText()
{
    const QString before = LogLineText("RS: Open COM3", true, QDateTime::currentDateTime());
    m_form->AddLog("RS: Open COM3", true);
    const QString after = LogLineText("RS: Open COM3", true, QDateTime::currentDateTime());
    const QString line = m_form->Memo1->toPlainText();
    QVERIFY2(line == before || line == after, qPrintable(line));
    // LogLineText made both expectations, so the date is checked again without it, in the system
    // locale's short format. Yesterday's date is accepted for a run that crosses midnight.
    const QLocale locale = QLocale::system();
    QVERIFY(line.startsWith(locale.toString(QDate::currentDate(), QLocale::ShortFormat) + QLatin1Char(' '))
            || line.startsWith(locale.toString(QDate::currentDate().addDays(-1), QLocale::ShortFormat)));
    QVERIFY(line.endsWith(QStringLiteral(" RS: Open COM3")));
    QCOMPARE(line.count(QLatin1Char('\n')), 0);
    QVERIFY(m_form->Memo1->textCursor().atEnd());
    QVERIFY(!m_form->LogBusy);
}

// The time is left out when hour, minute and second are all zero, whatever the milliseconds:
// 00:00:00.500 gives the date alone, 00:00:01 gives both. The locale is a column, so the result
// does not depend on the machine's settings.
void tst_EventLog::timeStamp_data()
{
    QTest::addColumn<QLocale>("locale");
    QTest::addColumn<QDateTime>("when");
    QTest::addColumn<QString>("expected");
    const QDate date(2024, 3, 9);
    const QLocale us(QLocale::English, QLocale::UnitedStates);
    const QLocale de(QLocale::German, QLocale::Germany);
    QTest::newRow("us afternoon") << us << QDateTime(date, QTime(13, 5, 9)) << QStringLiteral("3/9/24 1:05:09 PM");
    QTest::newRow("de afternoon") << de << QDateTime(date, QTime(13, 5, 9)) << QStringLiteral("09.03.24 13:05:09");
    QTest::newRow("midnight: date only") << de << QDateTime(date, QTime(0, 0, 0)) << QStringLiteral("09.03.24");
    QTest::newRow("midnight with ms: date only") << de << QDateTime(date, QTime(0, 0, 0, 500))
                                                 << QStringLiteral("09.03.24");
    QTest::newRow("one second past") << de << QDateTime(date, QTime(0, 0, 1)) << QStringLiteral("09.03.24 00:00:01");
}

void tst_EventLog::timeStamp()
{
    QFETCH(QLocale, locale);
    QFETCH(QDateTime, when);
    QFETCH(QString, expected);
    QCOMPARE(LogTimeStamp(when, locale), expected);
}

// No row asks for a stamp, yet the space that would follow it stays, which is why an empty text
// becomes one space.
void tst_EventLog::lineText_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("expected");
    QTest::newRow("empty: a single space") << QByteArray() << QStringLiteral(" ");
    // The length is given because the constructor would otherwise stop at the first NUL. Each NUL
    // becomes the two characters #0.
    QTest::newRow("NUL bytes") << QByteArray("a\0b\0", 4) << QStringLiteral(" a#0b#0");
    QTest::newRow("only NUL") << QByteArray("\0", 1) << QStringLiteral(" #0");
    QTest::newRow("CR LF breaks") << QByteArray("COM3: Found Device\r\nid=7\r\n")
                                  << QStringLiteral(" COM3: Found Device\nid=7\n");
    QTest::newRow("UTF-8") << QByteArray("caf\xc3\xa9") << QStringLiteral(" caf\u00e9");
    QTest::newRow("not UTF-8: Latin-1") << QByteArray("caf\xe9 \xff") << QStringLiteral(" caf\u00e9 \u00ff");
}

void tst_EventLog::lineText()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, expected);
    QCOMPARE(LogLineText(text, false, QDateTime::currentDateTime()), expected);
}

void tst_EventLog::capKeepsTwoHundredOldLinesAndTheNewest()
{
    for (int i = 1; i <= 250; ++i)
        m_form->AddLog("line " + QByteArray::number(i), true);
    const QStringList all = lines();
    QCOMPARE(all.size(), 201);
    QVERIFY(all.first().endsWith(QStringLiteral(" line 50")));
    QVERIFY(all.last().endsWith(QStringLiteral(" line 250")));
    for (int i = 0; i < all.size(); ++i)
        QVERIFY(all[i].endsWith(QStringLiteral(" line %1").arg(50 + i)));
    QVERIFY(m_form->Memo1->textCursor().atEnd());
}

// 200 logged lines and 10 appended ones make 210, of which the box keeps old 10 to COM10. The next
// AddLog pushes out old 10 as well, leaving old 11 to old 200 at 0 to 189, the ports at 190 to 199
// and the new line at 200.
void tst_EventLog::directlyAppendedLinesAreTrimmedAtTheNextAddLog()
{
    for (int i = 1; i <= 200; ++i)
        m_form->AddLog("old " + QByteArray::number(i), false);
    // The box itself never holds more than 201 lines: the oldest go as the
    // list comes in, and after the next AddLog it reads as if the list had
    // been trimmed there.
    for (int i = 1; i <= 10; ++i)
        m_form->Memo1->appendPlainText(QStringLiteral("COM%1=port").arg(i));
    QCOMPARE(lines().size(), 201);
    QCOMPARE(lines().last(), QStringLiteral("COM10=port"));
    m_form->AddLog("new", false);
    const QStringList all = lines();
    QCOMPARE(all.size(), 201);
    QCOMPARE(all.first(), QStringLiteral(" old 11"));
    QCOMPARE(all[189], QStringLiteral(" old 200"));
    QCOMPARE(all[190], QStringLiteral("COM1=port"));
    QCOMPARE(all.last(), QStringLiteral(" new"));
}

void tst_EventLog::reentryShowsErrorOneAndDropsTheLine()
{
    m_form->AddLog("first", false);
    m_form->LogBusy = true;   // as if AddLog were running further up the stack
    m_form->AddLog("second", false);
    QCOMPARE(m_boxes.size(), size_t(1));
    QCOMPARE(m_boxes[0].text, QStringLiteral("Error (1)"));
    QCOMPARE(m_boxes[0].buttons, std::vector<TMsgDlgBtn>{TMsgDlgBtn::OK});
    QCOMPARE(lines(), QStringList{QStringLiteral(" first")});
    QVERIFY(m_form->LogBusy);   // still the outer call's
}

// Each of the two states is tried with the other off, because either alone must silence AddLog.
// Unlike a nested call, this one drops its line without a message box.
void tst_EventLog::nothingIsLoggedWhileClosing()
{
    m_form->AddLog("before", false);
    AppClosing = true;
    m_form->AddLog("after", true);
    AppClosing = false;
    ApplicationTerminate();
    m_form->AddLog("terminating", true);
    ResetApplicationTerminated();
    QCOMPARE(lines(), QStringList{QStringLiteral(" before")});
    QVERIFY(m_boxes.empty());
}

// Clearing is tried directly on an empty box, then through a click, which also proves the button
// is connected. A new line must then fill the one empty block an empty document still has, not
// follow it.
void tst_EventLog::clearLogEmptiesTheBox()
{
    m_form->BtClearClick();
    QVERIFY(m_form->Memo1->toPlainText().isEmpty());
    m_form->AddLog("a", true);
    m_form->AddLog("b", false);
    m_form->BtClear->click();
    QVERIFY(m_form->Memo1->toPlainText().isEmpty());
    m_form->AddLog("c", false);
    QCOMPARE(lines(), QStringList{QStringLiteral(" c")});
}

void tst_EventLog::availablePortsAreListedBetweenTwoBlankLines()
{
    QTemporaryFile node;
    QVERIFY(node.open());
    m_home->linkPort(QStringLiteral("COM7"), node.fileName());
    // The expectation comes from the same enumeration, so the test holds whatever ports the
    // machine has.
    const std::unique_ptr<QStringList> ports = EnumComPorts();
    m_form->AddLog("x", false);
    m_form->BtEnumRS->click();
    QStringList expected{QStringLiteral(" x"), QStringLiteral(" ")};
    // Without a list just the first blank line is expected. With one, the names follow without the
    // space AddLog puts in front, and a second blank line ends them. A blank line reads as one
    // space, made from empty text.
    if (ports) {
        expected += *ports;
        expected += QStringLiteral(" ");
    }
    QCOMPARE(lines(), expected);
}

namespace {

// The process's resident memory in bytes (Linux), 0 where it cannot be read.
qint64 residentBytes()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return 0;
    // The second field counts resident pages, hence the page size as factor; too few fields give
    // 0, which the memory test rejects.
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? fields.at(1).toLongLong() * ::sysconf(_SC_PAGESIZE) : 0;
}

// Sends standard error (where every log line is copied) nowhere while it lives.
class TStderrSilenced
{
public:
    // Redirects the descriptor itself, so whatever the process writes there is affected. The
    // duplicate remembers the old target for the destructor.
    TStderrSilenced() : m_saved(::dup(2))
    {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 2);
        ::close(null);
    }
    ~TStderrSilenced()
    {
        ::dup2(m_saved, 2);
        ::close(m_saved);
    }
    TStderrSilenced(const TStderrSilenced &) = delete;
    TStderrSilenced &operator=(const TStderrSilenced &) = delete;

private:
    int m_saved;
};

} // namespace

void tst_EventLog::memoryStaysFlatOverAHundredThousandLines()
{
    // A program that runs for weeks: the box keeps its 201 lines, and nothing
    // behind it (an undo history) keeps the lines it has dropped.
    const QByteArray text = "RS: a line of about the length the relay writes, "
                            "with a device id and some numbers 0123456789";
#if defined(__SANITIZE_ADDRESS__)
    const int total = 20000;   // slower there, and its memory is not compared
#else
    const int total = 100000;
#endif
    qint64 settled = 0;
    {
        TStderrSilenced silenced;
        for (int i = 0; i < 5000; ++i)
            m_form->AddLog(text + QByteArray::number(i), true);
        // Measured once the box has long been full, so that its first growth does not count.
        settled = residentBytes();
        for (int i = 5000; i < total; ++i)
            m_form->AddLog(text + QByteArray::number(i), true);
    }
    // The 4 MiB allowed below are about 44 bytes for each of 95 000 lines, less than the 93
    // characters of the fixed text, so one kept copy of each line would break the limit.
    const qint64 after = residentBytes();
    QVERIFY(settled > 0);
    QCOMPARE(m_form->Memo1->document()->blockCount(), 201);
    QVERIFY(m_form->Memo1->toPlainText().endsWith(QString::fromLatin1(text + QByteArray::number(total - 1))));
    QCOMPARE(m_form->Memo1->document()->availableUndoSteps(), 0);
    QVERIFY(!m_form->Memo1->isUndoRedoEnabled());
    // "Clear Log" keeps the limit.
    {
        TStderrSilenced silenced;
        m_form->BtClearClick();
        for (int i = 0; i < 250; ++i)
            m_form->AddLog(text, false);
    }
    // Without the limit there would be 250. This stands before the sanitizer's skip, which leaves
    // the function.
    QCOMPARE(m_form->Memo1->document()->blockCount(), 201);
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer holds freed memory back on purpose: the figure says nothing.
    QSKIP("resident memory is not compared under AddressSanitizer");
#endif
    // Flat: 95 000 more lines may not add more than a little (kept text grows
    // by some 40 MB over them, an undo history by more).
    QVERIFY2(after - settled < 4 * 1024 * 1024,
             qPrintable(QStringLiteral("resident %1 KiB after 5000 lines, %2 KiB after 100000")
                            .arg(settled / 1024)
                            .arg(after / 1024)));
}

void tst_EventLog::longLinesShowTheirStart_data()
{
    QTest::addColumn<double>("fontScale");
    QTest::newRow("default font") << 1.0;
    QTest::newRow("font 1.5 times") << 1.5;
}

void tst_EventLog::longLinesShowTheirStart()
{
    QFETCH(double, fontScale);
    QFont font = m_form->Memo1->font();
    font.setPointSizeF(font.pointSizeF() * fontScale);
    m_form->Memo1->setFont(font);
    // Wrapping and scrolling depend on the widget's real size, so the form must be on screen
    // before the lines come in.
    m_form->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_form.get()));
    for (int i = 0; i < 40; ++i)
        m_form->AddLog("RS: Open COM" + QByteArray::number(i + 1), true);
    const QList<QByteArray> reasons{
        "RS: COM200: the port is in use by minicom (process 27376); close that program and try again.",
        "RS: COM200: the port has a stale lock of minicom (process 4242), left by user root; remove it with sudo "
        "rm /run/lock/LCK..usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0"};
    for (const QByteArray &text : reasons) {
        m_form->AddLog(text, true);
        QPlainTextEdit *box = m_form->Memo1;
        // Never scrolled sideways: there is nothing to scroll to.
        QCOMPARE(box->horizontalScrollBar()->value(), 0);
        QCOMPARE(box->horizontalScrollBar()->maximum(), 0);
        // The newest line is in view from its first character to its last,
        // on as many rows as it needs.
        const QTextBlock last = box->document()->lastBlock();
        QVERIFY(last.text().endsWith(QString::fromLatin1(text)));
        // The text must really wrap at this width, or the checks of the view would prove little.
        QVERIFY(last.layout()->lineCount() > 1);
        QTextCursor start(last);
        QTextCursor end(last);
        end.movePosition(QTextCursor::EndOfBlock);
        // cursorRect() answers in viewport coordinates, so both carets can be compared with this
        // rectangle directly.
        const QRect view = box->viewport()->rect();
        for (const QTextCursor &at : {start, end})
            QVERIFY2(view.contains(box->cursorRect(at)),
                     qPrintable(QStringLiteral("%1,%2 outside %3x%4")
                                    .arg(box->cursorRect(at).x())
                                    .arg(box->cursorRect(at).y())
                                    .arg(view.width())
                                    .arg(view.height())));
    }
}

QTEST_MAIN(tst_EventLog)
#include "tst_eventlog.moc"
