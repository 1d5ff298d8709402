// The settings store on Windows: the registry itself, read back with the
// registry's own functions, the way the registry editor shows it.

#include "settings/ERegistryError.h"
#include "settings/UtilsRegistry.h"

#include <QUuid>
#include <QtTest>

#include <windows.h>

namespace {

// A value as the registry holds it: its type and bytes; type 0 when missing.
struct TStored
{
    // Zero is distinct from REG_SZ, so a test can tell a missing value from one that holds empty
    // text.
    DWORD type = 0;
    QByteArray data;
};

// Reads past the settings code with a handle of its own, so that a mistake made alike in writing
// and reading there cannot hide. The key is relative to HKEY_CURRENT_USER.
TStored stored(const QString &key, const QString &name)
{
    // Returned as it is, with type 0, when the key cannot be opened.
    TStored value;
    HKEY handle = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, reinterpret_cast<const wchar_t *>(key.utf16()), 0, KEY_QUERY_VALUE,
                      &handle) != ERROR_SUCCESS)
        return value;
    QByteArray data(1024, '\0');
    // Goes in as the buffer's capacity and comes back as the number of bytes stored, by which the
    // data is then cut.
    DWORD size = DWORD(data.size());
    // The value is read with the ANSI function, which turns the registry's UTF-16 text into the
    // system's code page. Its name argument has to be in that code page as well.
    const QByteArray valueName = name.toLocal8Bit();
    // The size reported includes the terminating zero as stored: "24111" gives six bytes. That is
    // why the tests compare with '\0' appended.
    if (RegQueryValueExA(handle, valueName.constData(), nullptr, &value.type,
                         reinterpret_cast<BYTE *>(data.data()), &size) == ERROR_SUCCESS)
        value.data = data.left(qsizetype(size));
    RegCloseKey(handle);
    return value;
}

// Opening, unlike RegCreateKeyExW, never makes a missing key, so the question does not change the
// answer.
bool keyExists(const QString &key)
{
    HKEY handle = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, reinterpret_cast<const wchar_t *>(key.utf16()), 0, KEY_READ, &handle)
        != ERROR_SUCCESS)
        return false;
    RegCloseKey(handle);
    return true;
}

// Plants a value of a type other than text. The key, and any key missing above it, is created on
// the way, so no settings call has to come first.
void putDword(const QString &key, const QString &name, DWORD number)
{
    HKEY handle = nullptr;
    QCOMPARE(RegCreateKeyExW(HKEY_CURRENT_USER, reinterpret_cast<const wchar_t *>(key.utf16()), 0, nullptr, 0,
                             KEY_SET_VALUE, nullptr, &handle, nullptr),
             ERROR_SUCCESS);
    RegSetValueExW(handle, reinterpret_cast<const wchar_t *>(name.utf16()), 0, REG_DWORD,
                   reinterpret_cast<const BYTE *>(&number), sizeof number);
    RegCloseKey(handle);
}

} // namespace

// The settings functions find their place through the globals RegistryRoot and RegistryBase.
// init() points these at a key of the test's own, the tests write through the settings functions,
// and the helpers above look at what really lies in the registry.
class tst_WinRegistry : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void valuesLieWhereTheLayoutSays_data();
    void valuesLieWhereTheLayoutSays();
    void locationIsTheKeyInFull();
    void neverWrittenValueGivesDefaultAndCreatesNothing();
    void integersAreDecimalText_data();
    void integersAreDecimalText();
    void readIntOfNonNumberGivesDefault();
    void pathsAddressingTheSameValue_data();
    void pathsAddressingTheSameValue();
    void textIsTheProgramsBytesInTheCodePage();
    void changeMadeOutsideIsSeenAtNextRead();
    void valueOfAnotherTypeRaisesErrorNamingIt();

private:
    // The same place as RegistryRoot and RegistryBase name together, without the hive, as the
    // registry functions take it.
    QString baseKey() const { return QStringLiteral("SOFTWARE\\") + m_base; }
    // Kept apart from RegistryBase because a test may change that global, while cleanup() still
    // has to find the key made for it.
    QString m_base;
};

// Every test on a base key of its own below Nuvreth, removed afterwards.
void tst_WinRegistry::init()
{
    m_base = QStringLiteral("Nuvreth\\tst_win_registry-")
        + QUuid::createUuid().toString(QUuid::WithoutBraces).left(8);
    // Both globals must be set before the first settings call of a test, or it would work on
    // whatever key they named before. Setting them each time also undoes a change made by the
    // previous test.
    RegistryRoot = QStringLiteral("SOFTWARE");
    RegistryBase = m_base;
}

void tst_WinRegistry::cleanup()
{
    // Deletes the key with everything below it, but leaves the parent key, which others may use.
    // For a test that wrote nothing there is no such key, and the failure is ignored.
    RegDeleteTreeW(HKEY_CURRENT_USER, reinterpret_cast<const wchar_t *>(baseKey().utf16()));
}

// The seven values of the layout, each a REG_SZ in its key, as
// HKEY_CURRENT_USER\SOFTWARE\Nuvreth\<program>\<key> value <name>.
void tst_WinRegistry::valuesLieWhereTheLayoutSays_data()
{
    QTest::addColumn<QString>("path");
    // Chooses the writing function, for a number or for text.
    QTest::addColumn<bool>("integer");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("name");
    QTest::newRow("TCP\\Port") << QStringLiteral("TCP\\Port") << true << QStringLiteral("TCP") << QStringLiteral("Port");
    QTest::newRow("TCP\\Delay") << QStringLiteral("TCP\\Delay") << true << QStringLiteral("TCP") << QStringLiteral("Delay");
    QTest::newRow("RS\\COM") << QStringLiteral("RS\\COM") << true << QStringLiteral("RS") << QStringLiteral("COM");
    // The last backslash divides the path: RS\Detect is the key and COM the name. The same name
    // directly below RS is another value, as the row above shows.
    QTest::newRow("RS\\Detect\\COM") << QStringLiteral("RS\\Detect\\COM") << true
                                     << QStringLiteral("RS\\Detect") << QStringLiteral("COM");
    QTest::newRow("RS\\Detect\\Name") << QStringLiteral("RS\\Detect\\Name") << false
                                      << QStringLiteral("RS\\Detect") << QStringLiteral("Name");
    QTest::newRow("RS\\Detect\\Description") << QStringLiteral("RS\\Detect\\Description") << false
                                             << QStringLiteral("RS\\Detect") << QStringLiteral("Description");
    QTest::newRow("Config\\Saved") << QStringLiteral("Config\\Saved") << true << QStringLiteral("Config")
                                   << QStringLiteral("Saved");
}

void tst_WinRegistry::valuesLieWhereTheLayoutSays()
{
    QFETCH(QString, path);
    QFETCH(bool, integer);
    QFETCH(QString, key);
    QFETCH(QString, name);
    if (integer)
        RegWriteInt(path, 24111);
    else
        RegWriteStr(path, "USB Serial Port (COM3)");
    const TStored value = stored(baseKey() + QLatin1Char('\\') + key, name);
    // Numbers too are stored as text, never as REG_DWORD.
    QCOMPARE(value.type, DWORD(REG_SZ));
    QCOMPARE(value.data, (integer ? QByteArray("24111") : QByteArray("USB Serial Port (COM3)")) + '\0');
    // Nothing else was made: no value of the whole path's name anywhere.
    QCOMPARE(stored(baseKey(), path).type, DWORD(0));
}

void tst_WinRegistry::locationIsTheKeyInFull()
{
    QCOMPARE(RegistryFilePath(), QStringLiteral("HKEY_CURRENT_USER\\SOFTWARE\\") + m_base);
    // Takes effect at once, so the location is worked out at each call. Nothing is written
    // afterwards, so no key comes into being there, and the next init() sets the base again.
    RegistryBase = QStringLiteral("Nuvreth\\Morvane");
    QCOMPARE(RegistryFilePath(), QStringLiteral("HKEY_CURRENT_USER\\SOFTWARE\\Nuvreth\\Morvane"));
}

void tst_WinRegistry::neverWrittenValueGivesDefaultAndCreatesNothing()
{
    // At this point not even the base key exists, so the default has to cover a missing key and
    // not only a missing value.
    QCOMPARE(RegReadInt(QStringLiteral("TCP\\Port"), 24111), 24111);
    QCOMPARE(RegReadStr(QStringLiteral("RS\\Detect\\Name"), "none"), QByteArray("none"));
    QVERIFY(!keyExists(baseKey()));
    // Makes the TCP key without its Port value, so the next read meets the other case: the key is
    // there, the value is not.
    RegWriteInt(QStringLiteral("TCP\\Delay"), 50);
    QCOMPARE(RegReadInt(QStringLiteral("TCP\\Port"), 24111), 24111);
    // Reading RS\Detect\Name above must not have left a key behind, even now that the base key
    // exists.
    QVERIFY(!keyExists(baseKey() + QStringLiteral("\\RS")));
    QCOMPARE(stored(baseKey() + QStringLiteral("\\TCP"), QStringLiteral("Port")).type, DWORD(0));
}

void tst_WinRegistry::integersAreDecimalText_data()
{
    QTest::addColumn<qint32>("value");
    QTest::addColumn<QByteArray>("text");
    QTest::newRow("zero") << 0 << QByteArray("0");
    QTest::newRow("port") << 24111 << QByteArray("24111");
    QTest::newRow("negative") << -42 << QByteArray("-42");
    QTest::newRow("largest") << 2147483647 << QByteArray("2147483647");
    // Written as a subtraction because 2147483648, which the compiler reads before applying the
    // minus sign, does not fit an int.
    QTest::newRow("smallest") << qint32(-2147483647 - 1) << QByteArray("-2147483648");
}

void tst_WinRegistry::integersAreDecimalText()
{
    QFETCH(qint32, value);
    QFETCH(QByteArray, text);
    RegWriteInt(QStringLiteral("TCP\\Port"), value);
    QCOMPARE(stored(baseKey() + QStringLiteral("\\TCP"), QStringLiteral("Port")).data, text + '\0');
    // The default of 1 is none of the values in the rows, so a read that fell back to it could not
    // pass unnoticed.
    QCOMPARE(RegReadInt(QStringLiteral("TCP\\Port"), 1), value);
}

void tst_WinRegistry::readIntOfNonNumberGivesDefault()
{
    // Letters, nothing at all, digits with a letter after them, and a number too large for 32
    // bits. The text must be a number as a whole: "12x" gives 24111, not 12.
    for (const QByteArray &text : {QByteArray("abc"), QByteArray(""), QByteArray("12x"), QByteArray("99999999999")}) {
        RegWriteStr(QStringLiteral("TCP\\Port"), text);
        QCOMPARE(RegReadInt(QStringLiteral("TCP\\Port"), 24111), 24111);
    }
}

void tst_WinRegistry::pathsAddressingTheSameValue_data()
{
    QTest::addColumn<QString>("written");
    QTest::addColumn<QString>("read");
    // In the path itself these are two backslashes in a row; the empty part between them is
    // dropped.
    QTest::newRow("doubled backslash") << QStringLiteral("RS\\\\Detect\\COM") << QStringLiteral("RS\\Detect\\COM");
    // The registry ignores case when it looks up keys and names.
    QTest::newRow("letter case") << QStringLiteral("rs\\detect\\com") << QStringLiteral("RS\\Detect\\COM");
    // A path without a backslash names a value in the base key itself, and a leading backslash
    // makes no difference.
    QTest::newRow("no backslash: in the base key") << QStringLiteral("Top") << QStringLiteral("\\Top");
}

void tst_WinRegistry::pathsAddressingTheSameValue()
{
    QFETCH(QString, written);
    QFETCH(QString, read);
    RegWriteInt(written, 7);
    QCOMPARE(RegReadInt(read, 0), 7);
    // True only of the "Top" row. The raw read shows that the value lies directly in the base key,
    // which the two settings calls agreeing with each other would not prove.
    if (!written.contains(QLatin1Char('\\')))
        QCOMPARE(stored(baseKey(), written).data, QByteArray("7") + '\0');
}

// Text goes in and out as the program's bytes, in the system's code page,
// up to the first zero byte (the registry's text ends there).
void tst_WinRegistry::textIsTheProgramsBytesInTheCodePage()
{
    // Holds two bytes above 0x7F, which are not valid UTF-8 here, so a conversion through UTF-8
    // would spoil them. Each hex escape ends where it should because a t and a blank, no hex
    // digits, follow.
    const QByteArray text("Ger\xe4t \x80 (COM3)");
    RegWriteStr(QStringLiteral("RS\\Detect\\Description"), text);
    QCOMPARE(stored(baseKey() + QStringLiteral("\\RS\\Detect"), QStringLiteral("Description")).data, text + '\0');
    QCOMPARE(RegReadStr(QStringLiteral("RS\\Detect\\Description"), QByteArray()), text);
    // The length is given because the text would otherwise end at the zero byte: 4 for COM3, 1 for
    // the zero, 4 for the tail.
    RegWriteStr(QStringLiteral("RS\\Detect\\Name"), QByteArray("COM3\0tail", 9));
    QCOMPARE(RegReadStr(QStringLiteral("RS\\Detect\\Name"), QByteArray()), QByteArray("COM3"));
}

void tst_WinRegistry::changeMadeOutsideIsSeenAtNextRead()
{
    // Creates the TCP key, which the plain open below depends on, and gives the old value that a
    // remembered copy would return.
    RegWriteInt(QStringLiteral("TCP\\Port"), 24111);
    HKEY handle = nullptr;
    const QString key = baseKey() + QStringLiteral("\\TCP");
    QCOMPARE(RegOpenKeyExW(HKEY_CURRENT_USER, reinterpret_cast<const wchar_t *>(key.utf16()), 0, KEY_SET_VALUE,
                           &handle),
             ERROR_SUCCESS);
    // An array, not a pointer, so that sizeof counts the characters with their terminating zero,
    // five in all.
    const char text[] = "8080";
    RegSetValueExA(handle, "Port", 0, REG_SZ, reinterpret_cast<const BYTE *>(text), sizeof text);
    RegCloseKey(handle);
    // 24111 here would mean that the settings code kept its own copy, and 0 that it did not find
    // the value.
    QCOMPARE(RegReadInt(QStringLiteral("TCP\\Port"), 0), 8080);
}

// A value stored as a number (by hand, or by another program) is no text:
// reading it is an error that names the value and its key.
void tst_WinRegistry::valueOfAnotherTypeRaisesErrorNamingIt()
{
    putDword(baseKey() + QStringLiteral("\\TCP"), QStringLiteral("Port"), 8080);
    try {
        RegReadInt(QStringLiteral("TCP\\Port"), 24111);
        // Reached only when the read returns normally, be it with the default or with 8080; both
        // would hide the wrong type.
        QFAIL("no error raised");
    } catch (const ERegistryError &e) {
        const QString message = QString::fromStdString(e.what());
        // The name is expected in quotes and, below, the key with a backslash after it, so that a
        // user can find the value in the registry editor.
        QVERIFY2(message.contains(QStringLiteral("\"Port\"")), qPrintable(message));
        QVERIFY2(message.contains(m_base + QStringLiteral("\\TCP\\")), qPrintable(message));
    }
    // Writing replaces it with text.
    RegWriteInt(QStringLiteral("TCP\\Port"), 8081);
    // Setting a value replaces its type along with its data, so the REG_DWORD is gone and the
    // value can be read again.
    QCOMPARE(stored(baseKey() + QStringLiteral("\\TCP"), QStringLiteral("Port")).type, DWORD(REG_SZ));
    QCOMPARE(RegReadInt(QStringLiteral("TCP\\Port"), 0), 8081);
}

QTEST_GUILESS_MAIN(tst_WinRegistry)
#include "tst_win_registry.moc"
