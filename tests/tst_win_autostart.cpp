// Starting with Windows: the value of the user's Run key, read back with the
// registry's functions and split as Windows splits a command line.

#include "platform/TAutostart.h"

#include <QUuid>
#include <QtTest>

#include <windows.h>

#include <shellapi.h>

namespace {

// Both paths are relative to HKEY_CURRENT_USER, which each call passes separately. That branch
// belongs to the signed-in user, so the test needs no administrator rights.
const wchar_t *const RunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
// Holds the on/off state of a startup entry under the same value name as in the Run key. The Run
// value itself stays when an entry is switched off here.
const wchar_t *const ApprovedKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";

// Windows' wchar_t is 16 bits wide, as are QString's units, so no conversion is needed. The
// pointer belongs to the string: use it only while that string lives unchanged, as within a single
// call.
const wchar_t *wide(const QString &text)
{
    return reinterpret_cast<const wchar_t *>(text.utf16());
}

// The Run value's text; a null string when there is none or it is no text.
QString runValue(const QString &name)
{
    wchar_t text[1024] = {};
    // Counted in bytes, not characters: 2048 here. A longer value makes the read fail and so gives
    // the null string.
    DWORD size = sizeof text;
    if (RegGetValueW(HKEY_CURRENT_USER, RunKey, wide(name), RRF_RT_REG_SZ, nullptr, text, &size) != ERROR_SUCCESS)
        return QString();
    return QString::fromWCharArray(text);
}

// The arguments a program started with the line receives.
QStringList splitAsWindowsDoes(const QString &line)
{
    // The first token has rules of its own: a quoted program path ends at the next quote, its
    // backslashes taken literally. The tokens after it follow the backslash-and-quote rules.
    int count = 0;
    wchar_t **arguments = CommandLineToArgvW(wide(line), &count);
    QStringList list;
    for (int i = 0; i < count; ++i)
        list << QString::fromWCharArray(arguments[i]);
    // One block holds the pointer array and the strings, so one call frees it, after the loop has
    // copied the texts.
    LocalFree(arguments);
    return list;
}

// What the Task Manager's Startup page writes for an entry it switches off.
void switchOffInTaskManager(const QString &name)
{
    // The initialiser sets the first byte and leaves the other eleven zero.
    const BYTE off[12] = {3};
    QCOMPARE(RegSetKeyValueW(HKEY_CURRENT_USER, ApprovedKey, wide(name), REG_BINARY, off, sizeof off),
             LONG(ERROR_SUCCESS));
}

} // namespace

// Qt Test runs init() and cleanup() around each test function, and around each data row of one, so
// no case sees entries left by another.
class tst_WinAutostart : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void enableWritesTheCommandLineAndDisableRemovesIt();
    void commandLineSplitsIntoTheArguments_data();
    void commandLineSplitsIntoTheArguments();
    void entrySwitchedOffInTheTaskManagerCountsAsOff();
    void disablingWhatIsNotThereIsNoFailure();

private:
    QString m_name;
};

void tst_WinAutostart::init()
{
    // Random for each run of a test, so that the user's real startup entries and tests running in
    // parallel are not touched.
    m_name = QStringLiteral("tst_win_autostart-") + QUuid::createUuid().toString(QUuid::WithoutBraces).left(8);
}

void tst_WinAutostart::cleanup()
{
    // Runs after a failed test too, so no entry for a made-up program stays behind. The results
    // are ignored because the values are often gone already.
    RegDeleteKeyValueW(HKEY_CURRENT_USER, RunKey, wide(m_name));
    RegDeleteKeyValueW(HKEY_CURRENT_USER, ApprovedKey, wide(m_name));
}

void tst_WinAutostart::enableWritesTheCommandLineAndDisableRemovesIt()
{
    const TAutostart autostart(m_name);
    QVERIFY(!autostart.isEnabled());
    QCOMPARE(autostart.entryPath(),
             QStringLiteral("HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\\") + m_name);
    QString error;
    // Slashes go in and backslashes are expected back. The path must come out in quotes because of
    // its blank, while --hidden needs none.
    QVERIFY2(autostart.enable(QStringLiteral("C:/Program Files/Morvane/morvane.exe"), {QStringLiteral("--hidden")},
                              &error),
             qPrintable(error));
    QVERIFY(autostart.isEnabled());
    QCOMPARE(runValue(m_name), QStringLiteral("\"C:\\Program Files\\Morvane\\morvane.exe\" --hidden"));
    QVERIFY2(autostart.disable(&error), qPrintable(error));
    QVERIFY(!autostart.isEnabled());
    QVERIFY(runValue(m_name).isNull());
}

void tst_WinAutostart::commandLineSplitsIntoTheArguments_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("plain") << QStringLiteral("C:\\Morvane\\morvane.exe") << QStringList{QStringLiteral("--hidden")};
    QTest::newRow("blanks in the path") << QStringLiteral("C:\\Program Files\\Morvane\\morvane.exe")
                                        << QStringList{QStringLiteral("--hidden")};
    QTest::newRow("quote in an argument") << QStringLiteral("C:\\m.exe") << QStringList{QStringLiteral("say \"hi\"")};
    // The first argument is a, two backslashes, a quote and b. Inside quotes, both backslashes
    // must be doubled and the quote escaped by one more, five in all. The second ends in a
    // backslash with no quote of its own.
    QTest::newRow("backslashes before a quote") << QStringLiteral("C:\\m.exe")
                                                << QStringList{QStringLiteral("a\\\\\"b"), QStringLiteral("c\\")};
    // The blank forces quotes, and the last backslash would then escape the closing one unless it
    // is doubled.
    QTest::newRow("trailing backslash in quotes") << QStringLiteral("C:\\m.exe")
                                                  << QStringList{QStringLiteral("C:\\My Folder\\")};
    // Must be written as a pair of quotes, or it vanishes and x moves up a place.
    QTest::newRow("empty argument") << QStringLiteral("C:\\m.exe") << QStringList{QString(), QStringLiteral("x")};
    // A tab separates arguments just as a blank does, so it calls for quotes too.
    QTest::newRow("tab") << QStringLiteral("C:\\m.exe") << QStringList{QStringLiteral("a\tb")};
}

// Whatever the program's path and arguments, Windows hands the program
// exactly those back from the Run value.
void tst_WinAutostart::commandLineSplitsIntoTheArguments()
{
    QFETCH(QString, program);
    QFETCH(QStringList, arguments);
    const TAutostart autostart(m_name);
    QVERIFY(autostart.enable(program, arguments));
    QCOMPARE(splitAsWindowsDoes(runValue(m_name)), QStringList{program} + arguments);
}

// The Run value is still present after the switch-off, so isEnabled() has to consult the second
// key as well, and enable() has to undo what is written there.
void tst_WinAutostart::entrySwitchedOffInTheTaskManagerCountsAsOff()
{
    const TAutostart autostart(m_name);
    QVERIFY(autostart.enable(QStringLiteral("C:\\m.exe"), {}));
    switchOffInTaskManager(m_name);
    QVERIFY(!autostart.isEnabled());
    // Enabling again switches it on for Windows too.
    QVERIFY(autostart.enable(QStringLiteral("C:\\m.exe"), {}));
    QVERIFY(autostart.isEnabled());
}

void tst_WinAutostart::disablingWhatIsNotThereIsNoFailure()
{
    QString error;
    QVERIFY(TAutostart(m_name).disable(&error));
    QVERIFY(error.isEmpty());
}

QTEST_GUILESS_MAIN(tst_WinAutostart)
#include "tst_win_autostart.moc"
