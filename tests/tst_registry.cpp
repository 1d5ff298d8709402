/*
 * Exercises the settings functions by writing values, reading them back, and checking the file
 * they leave on disk. Before each test the configuration home is pointed at a fresh temporary
 * folder and the two base variables are set, so a test starts with no settings file. Tests either
 * write through RegWriteInt and RegWriteStr or put raw bytes in the file, then look through
 * RegReadInt and RegReadStr, a separately loaded TSettingsFile, or the bytes themselves. The
 * environment and the base variables are process-wide, so the tests have to run one after another.
 */
#include "platform/TSettingsFile.h"
#include "settings/ERegistryError.h"
#include "settings/UtilsRegistry.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

// The settings store on a temporary per-user configuration folder.
class tst_Registry : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void normalizeKeyPath_data();
    void normalizeKeyPath();
    void fileFollowsBaseAndConfigHome();
    void neverWrittenValueGivesDefaultAndCreatesNothing();
    void writeCreatesNestedKeys();
    void integersRoundTrip_data();
    void integersRoundTrip();
    void readIntOfNonNumberGivesDefault_data();
    void readIntOfNonNumberGivesDefault();
    void pathsAddressingTheSameValue_data();
    void pathsAddressingTheSameValue();
    void valueWithoutBackslashSitsInBaseKey();
    void copiesUnderOtherNamesHaveTheirOwnFile();
    void regInitWithEmptyArgumentsKeepsVariables();
    void anyBytesRoundTrip();
    void writeReplacesAndKeepsOtherValues();
    void unwritableLocationRaisesErrorNamingTheKey();
    void unreadableFileRaisesError();
    void garbageFileGivesDefaults();
    void writeOverGarbageKeepsNewValue();
    void changeMadeOutsideIsSeenAtNextRead();
    void handEditedFileReads_data();
    void handEditedFileReads();
    void handEditedValueSurvivesAWrite_data();
    void handEditedValueSurvivesAWrite();
    void writeAfterHandEditIsCanonical_data();
    void writeAfterHandEditIsCanonical();

private:
    // Puts exact bytes in place of the settings file, as an outside editor would, creating the
    // folder above it first. QVERIFY and QCOMPARE return only from this helper, so after a failure
    // here the calling test is marked failed but still runs on.
    void writeFile(const QByteArray &bytes) const
    {
        QVERIFY(QDir().mkpath(QFileInfo(file()).absolutePath()));
        QFile f(file());
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(f.write(bytes), bytes.size());
    }
    // An absent or unopenable file reads as empty, the same as a file with no bytes.
    QByteArray readFile() const
    {
        QFile f(file());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    // Spelled out instead of asking RegistryFilePath(), so that function can be checked against
    // it. It has to match the RegistryBase that init() sets.
    QString file() const { return m_dir->path() + QStringLiteral("/Nuvreth/morvane.conf"); }
    // Owns the folder of the current test; resetting it removes the folder and all files in it.
    std::unique_ptr<QTemporaryDir> m_dir;
    QByteArray m_previousXdg;
};

// Qt Test runs this before each test function and again before each data row, so no row sees a
// file that an earlier row wrote.
void tst_Registry::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_previousXdg = qgetenv("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", m_dir->path().toLocal8Bit());
    // Set anew each time because some tests change both through RegInit and cleanup() does not put
    // them back.
    RegistryRoot = QStringLiteral("SOFTWARE");
    RegistryBase = QStringLiteral("Nuvreth\\morvane");
}

// Also runs after a test that failed or returned early, so tests can change XDG_CONFIG_HOME
// without restoring it themselves.
void tst_Registry::cleanup()
{
    qputenv("XDG_CONFIG_HOME", m_previousXdg);
    m_dir.reset();
}

// The rows fix one rule: runs of backslashes shrink to one and the result ends in one, but the
// first character is kept as it is and does not count towards a run. A lone backslash therefore
// becomes two, the kept one and the added end, and three before "a" become two.
void tst_Registry::normalizeKeyPath_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("expected");
    QTest::newRow("empty") << QString() << QStringLiteral("\\");
    QTest::newRow("plain") << QStringLiteral("TCP") << QStringLiteral("TCP\\");
    QTest::newRow("trailing") << QStringLiteral("TCP\\") << QStringLiteral("TCP\\");
    QTest::newRow("doubled trailing") << QStringLiteral("TCP\\\\") << QStringLiteral("TCP\\");
    QTest::newRow("inner run") << QStringLiteral("a\\\\\\b") << QStringLiteral("a\\b\\");
    QTest::newRow("single backslash: first kept") << QStringLiteral("\\") << QStringLiteral("\\\\");
    QTest::newRow("leading pair kept") << QStringLiteral("\\\\a") << QStringLiteral("\\\\a\\");
    QTest::newRow("leading triple") << QStringLiteral("\\\\\\a") << QStringLiteral("\\\\a\\");
    QTest::newRow("base and sub") << QStringLiteral("Nuvreth\\morvane\\RS\\Detect\\")
                                  << QStringLiteral("Nuvreth\\morvane\\RS\\Detect\\");
}

void tst_Registry::normalizeKeyPath()
{
    QFETCH(QString, path);
    QFETCH(QString, expected);
    QCOMPARE(NormalizeKeyPath(path), expected);
}

// The path has to be worked out anew at each call: the second and third checks change the
// environment in between and expect the new place.
void tst_Registry::fileFollowsBaseAndConfigHome()
{
    QCOMPARE(RegistryFilePath(), file());
    QTemporaryDir other;
    qputenv("XDG_CONFIG_HOME", other.path().toLocal8Bit());
    QCOMPARE(RegistryFilePath(), other.path() + QStringLiteral("/Nuvreth/morvane.conf"));

    // Without XDG_CONFIG_HOME the file lives below ~/.config.
    const QByteArray home = qgetenv("HOME");
    qunsetenv("XDG_CONFIG_HOME");
    qputenv("HOME", other.path().toLocal8Bit());
    const QString path = RegistryFilePath();
    // Put back before the comparison, because a failing QCOMPARE returns at once and would leave
    // HOME changed for later tests; cleanup() does not restore it.
    qputenv("HOME", home);
    QCOMPARE(path, other.path() + QStringLiteral("/.config/Nuvreth/morvane.conf"));
}

void tst_Registry::neverWrittenValueGivesDefaultAndCreatesNothing()
{
    QCOMPARE(RegReadInt(QStringLiteral("TCP\\Port"), 24111), 24111);
    QCOMPARE(RegReadStr(QStringLiteral("RS\\Detect\\Name"), "none"), QByteArray("none"));
    // Reading must not leave even an empty folder behind.
    QVERIFY(QDir(m_dir->path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());

    // Also when the file exists but holds other keys: it stays byte for byte.
    RegWriteInt(QStringLiteral("TCP\\Delay"), 50);
    QFile f(file());
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QByteArray before = f.readAll();
    f.close();
    // Here the key TCP exists but holds no Port, while in the next line the key Config is absent
    // as well; both cases give the default.
    QCOMPARE(RegReadInt(QStringLiteral("TCP\\Port"), 24111), 24111);
    QCOMPARE(RegReadInt(QStringLiteral("Config\\Saved"), 0), 0);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), before);
}

void tst_Registry::writeCreatesNestedKeys()
{
    RegWriteStr(QStringLiteral("RS\\Detect\\Name"), "COM3");
    QCOMPARE(RegReadStr(QStringLiteral("RS\\Detect\\Name"), QByteArray()), QByteArray("COM3"));

    // A second store loaded from the path shows what really reached the disk, apart from the
    // functions that wrote it. Keys are given to it as a list of levels below the base key.
    TSettingsFile store;
    QVERIFY(store.load(file()));
    QVERIFY(store.hasKey({QStringLiteral("RS")}));
    QVERIFY(store.hasKey({QStringLiteral("RS"), QStringLiteral("Detect")}));
    // Detect exists only as a level below RS, not as a top-level key of its own.
    QVERIFY(!store.hasKey({QStringLiteral("Detect")}));
    QByteArray raw;
    // Key levels and value names are found whatever their letter case.
    QVERIFY(store.value({QStringLiteral("rs"), QStringLiteral("DETECT")}, QStringLiteral("name"), raw));
    QCOMPARE(raw, QByteArray("COM3"));
}

void tst_Registry::integersRoundTrip_data()
{
    QTest::addColumn<qint32>("value");
    QTest::addColumn<QByteArray>("stored");
    QTest::newRow("zero") << 0 << QByteArray("0");
    QTest::newRow("port") << 24111 << QByteArray("24111");
    QTest::newRow("negative") << -42 << QByteArray("-42");
    QTest::newRow("max") << 2147483647 << QByteArray("2147483647");
    // Written as a subtraction because 2147483648 does not fit a 32-bit int, so the minimum has no
    // plain int literal.
    QTest::newRow("min") << qint32(-2147483647 - 1) << QByteArray("-2147483648");
}

void tst_Registry::integersRoundTrip()
{
    QFETCH(qint32, value);
    QFETCH(QByteArray, stored);
    RegWriteInt(QStringLiteral("TCP\\Port"), value);
    // The default 7 is none of the values in the table, so a read that fails to find the value
    // cannot pass by chance.
    QCOMPARE(RegReadInt(QStringLiteral("TCP\\Port"), 7), value);
    // Stored as its decimal text, readable as a text value too.
    QCOMPARE(RegReadStr(QStringLiteral("TCP\\Port"), QByteArray()), stored);
}

// The whole text has to be a decimal number within 32 bits. Nothing is skipped or cut off: " 12"
// and "12ab" do not count as 12, and 2147483648, one past the maximum, does not wrap or clamp.
void tst_Registry::readIntOfNonNumberGivesDefault_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::newRow("letters") << QByteArray("abc");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("sign only") << QByteArray("-");
    QTest::newRow("trailing letters") << QByteArray("12ab");
    QTest::newRow("space") << QByteArray(" 12");
    QTest::newRow("hex") << QByteArray("0x10");
    QTest::newRow("too large") << QByteArray("2147483648");
    QTest::newRow("too small") << QByteArray("-2147483649");
    QTest::newRow("huge") << QByteArray("99999999999999999999999");
    // An octal escape takes at most three digits, so the bytes are '1', '2', zero, '3'. The length
    // 4 is needed because without it the array would end at the zero byte.
    QTest::newRow("embedded zero") << QByteArray("12\0003", 4);
}

void tst_Registry::readIntOfNonNumberGivesDefault()
{
    QFETCH(QByteArray, text);
    RegWriteStr(QStringLiteral("TCP\\Delay"), text);
    QCOMPARE(RegReadInt(QStringLiteral("TCP\\Delay"), 100), 100);
    // The text stays stored and readable although it is no number. The default "x" is no row's
    // text, so the empty row also proves that an empty value counts as present.
    QCOMPARE(RegReadStr(QStringLiteral("TCP\\Delay"), "x"), text);
}

void tst_Registry::pathsAddressingTheSameValue_data()
{
    QTest::addColumn<QString>("written");
    QTest::addColumn<QString>("read");
    QTest::newRow("doubled backslash") << QStringLiteral("RS\\Detect\\COM") << QStringLiteral("RS\\\\Detect\\\\COM");
    QTest::newRow("doubled on write") << QStringLiteral("RS\\\\Detect\\COM") << QStringLiteral("RS\\Detect\\COM");
    QTest::newRow("letter case") << QStringLiteral("RS\\Detect\\COM") << QStringLiteral("rs\\DETECT\\com");
    QTest::newRow("leading backslash") << QStringLiteral("RS\\Detect\\COM") << QStringLiteral("\\RS\\Detect\\COM");
}

void tst_Registry::pathsAddressingTheSameValue()
{
    QFETCH(QString, written);
    QFETCH(QString, read);
    // Writing through one spelling and reading through the other, then the reverse, shows that
    // both lead to the same value in either direction.
    RegWriteInt(written, 5);
    QCOMPARE(RegReadInt(read, 0), 5);
    RegWriteInt(read, 6);
    QCOMPARE(RegReadInt(written, 0), 6);
    // One value, not two.
    TSettingsFile store;
    QVERIFY(store.load(file()));
    // A single COM line holds the last number written, under the spelling used first. RS gets a
    // header of its own although it has no values, because it is the parent of RS\Detect.
    QCOMPARE(store.toText(), QByteArray("[RS]\n[RS\\Detect]\nCOM=6\n"));
}

// A path with no backslash names a value in the base key itself, which the store addresses by an
// empty list of levels. It stays apart from a value of the same name in a subkey.
void tst_Registry::valueWithoutBackslashSitsInBaseKey()
{
    RegWriteInt(QStringLiteral("Top"), 9);
    RegWriteInt(QStringLiteral("TCP\\Top"), 10);
    QCOMPARE(RegReadInt(QStringLiteral("Top"), 0), 9);
    QCOMPARE(RegReadInt(QStringLiteral("TCP\\Top"), 0), 10);
    TSettingsFile store;
    QVERIFY(store.load(file()));
    QByteArray raw;
    QVERIFY(store.value({}, QStringLiteral("Top"), raw));
    QCOMPARE(raw, QByteArray("9"));
}

void tst_Registry::copiesUnderOtherNamesHaveTheirOwnFile()
{
    RegWriteInt(QStringLiteral("TCP\\Port"), 1000);
    // The last level of the base gives the file its name, so the copy writes morvane-copy.conf
    // next to morvane.conf. The empty first argument leaves RegistryRoot alone.
    RegInit(QString(), QStringLiteral("Nuvreth\\morvane-copy"));
    QCOMPARE(RegistryFilePath(), m_dir->path() + QStringLiteral("/Nuvreth/morvane-copy.conf"));
    QCOMPARE(RegReadInt(QStringLiteral("TCP\\Port"), 24111), 24111);
    RegWriteInt(QStringLiteral("TCP\\Port"), 2000);
    RegInit(QString(), QStringLiteral("Nuvreth\\morvane"));
    // Still 1000: the 2000 written under the other base went to the other file.
    QCOMPARE(RegReadInt(QStringLiteral("TCP\\Port"), 24111), 1000);
}

// An empty argument means "leave as it is", for each of the two on its own: the second call
// changes nothing and the third changes only the base.
void tst_Registry::regInitWithEmptyArgumentsKeepsVariables()
{
    RegInit(QStringLiteral("ROOT"), QStringLiteral("Nuvreth\\x"));
    RegInit(QString(), QString());
    QCOMPARE(RegistryRoot, QStringLiteral("ROOT"));
    QCOMPARE(RegistryBase, QStringLiteral("Nuvreth\\x"));
    RegInit(QString(), QStringLiteral("Nuvreth\\y"));
    QCOMPARE(RegistryRoot, QStringLiteral("ROOT"));
    QCOMPARE(RegistryBase, QStringLiteral("Nuvreth\\y"));
}

void tst_Registry::anyBytesRoundTrip()
{
    QByteArray all;
    for (int i = 0; i < 256; ++i)
        all += char(i);
    // Each sample could upset a form made of lines: all 256 byte values, line ends followed by a
    // false [TCP] header, percent signs that resemble escapes, blanks at the edges, zero bytes,
    // and a byte that is not valid UTF-8.
    const QByteArray samples[] = {
        all,
        QByteArray("line1\r\nline2\n[TCP]\nPort=1"),
        QByteArray("%41%zz%"),
        QByteArray("  spaced  "),
        QByteArray("\0\0", 2),
        QByteArray("caf\xc3\xa9 \xff"),
    };
    for (const QByteArray &sample : samples) {
        RegWriteStr(QStringLiteral("RS\\Detect\\Description"), sample);
        // This second write comes before the sample is read back, so the sample has to survive the
        // file being changed around it too.
        RegWriteInt(QStringLiteral("TCP\\Port"), 24112);
        QCOMPARE(RegReadStr(QStringLiteral("RS\\Detect\\Description"), "default"), sample);
        // The value did not break the file around it.
        QCOMPARE(RegReadInt(QStringLiteral("TCP\\Port"), 0), 24112);
        // No sample may leave a Port line that ends up in the base key.
        QCOMPARE(RegReadInt(QStringLiteral("Port"), -1), -1);
    }
    // Names with characters that the file form uses itself.
    RegWriteStr(QStringLiteral("Odd [key]=\\na=me%"), "v");
    // The backslash splits this path into the key "Odd [key]=" and the name "na=me%", so brackets,
    // equals and percent signs are tried in both places. Reading in other letter case shows they
    // still match without regard to case.
    QCOMPARE(RegReadStr(QStringLiteral("odd [KEY]=\\NA=ME%"), QByteArray()), QByteArray("v"));
    // A key or name that begins with U+FEFF is no byte-order mark: it stays
    // apart from the name without it.
    const QString bom(QChar(0xFEFF));
    RegWriteStr(bom + QStringLiteral("K\\") + bom + QStringLiteral("t"), "with");
    RegWriteStr(QStringLiteral("K\\t"), "without");
    QCOMPARE(RegReadStr(bom + QStringLiteral("K\\") + bom + QStringLiteral("t"), QByteArray()), QByteArray("with"));
    QCOMPARE(RegReadStr(QStringLiteral("K\\t"), QByteArray()), QByteArray("without"));
}

void tst_Registry::writeReplacesAndKeepsOtherValues()
{
    RegWriteInt(QStringLiteral("TCP\\Port"), 1);
    RegWriteInt(QStringLiteral("TCP\\Delay"), 2);
    RegWriteStr(QStringLiteral("RS\\Detect\\Name"), "COM4");
    // Differs from the first write only in letter case, so it has to replace that value in its
    // place: Port stays ahead of Delay in the file.
    RegWriteInt(QStringLiteral("tcp\\port"), 3);
    QCOMPARE(RegReadInt(QStringLiteral("TCP\\Port"), 0), 3);
    QCOMPARE(RegReadInt(QStringLiteral("TCP\\Delay"), 0), 2);
    QCOMPARE(RegReadStr(QStringLiteral("RS\\Detect\\Name"), QByteArray()), QByteArray("COM4"));
    // The first spelling of a name stays.
    TSettingsFile store;
    QVERIFY(store.load(file()));
    QVERIFY(store.toText().contains("[TCP]\nPort=3\nDelay=2\n"));
}

void tst_Registry::unwritableLocationRaisesErrorNamingTheKey()
{
    // Root ignores file permissions, so put the folder below a regular file.
    const QString blocker = m_dir->path() + QStringLiteral("/blocker");
    QFile f(blocker);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.close();
    qputenv("XDG_CONFIG_HOME", blocker.toLocal8Bit());

    // Gives the message of the ERegistryError, or an empty string if nothing was thrown, which
    // then fails the checks on the text. An exception of another type is not caught here and ends
    // the test.
    const auto expectError = [](auto write) {
        try {
            write();
        } catch (const ERegistryError &e) {
            return QString::fromStdString(e.what());
        }
        return QString();
    };
    const QString intError = expectError([] { RegWriteInt(QStringLiteral("TCP\\Port"), 1); });
    // The message has to carry the key with the base in front of it, as well as the value's name.
    QVERIFY2(intError.contains(QStringLiteral("Nuvreth\\morvane\\TCP\\")), qPrintable(intError));
    QVERIFY2(intError.contains(QStringLiteral("Port")), qPrintable(intError));
    const QString strError = expectError([] { RegWriteStr(QStringLiteral("RS\\Detect\\Name"), "x"); });
    QVERIFY2(strError.contains(QStringLiteral("RS\\Detect\\")), qPrintable(strError));
    QVERIFY2(strError.contains(QStringLiteral("Name")), qPrintable(strError));

    // Reads there are no failure: nothing exists, so the default comes back.
    QCOMPARE(RegReadInt(QStringLiteral("TCP\\Port"), 24111), 24111);

    // A file in the way of the settings file itself: the write fails as well
    // and the blocking entry is left alone.
    qputenv("XDG_CONFIG_HOME", m_dir->path().toLocal8Bit());
    // Makes a folder with the very name of the settings file, so the folders above it are fine and
    // only the file itself cannot be written.
    QVERIFY(QDir().mkpath(file()));
    QVERIFY(!expectError([] { RegWriteInt(QStringLiteral("TCP\\Port"), 1); }).isEmpty());
    QVERIFY(QFileInfo(file()).isDir());
}

void tst_Registry::unreadableFileRaisesError()
{
    // A folder where the file should be cannot be read as settings.
    QVERIFY(QDir().mkpath(file()));
    // A missing file means defaults, but something that is there and cannot be read must raise an
    // error, so that it is not mistaken for a program without settings.
    QVERIFY_THROWS_EXCEPTION(ERegistryError, RegReadInt(QStringLiteral("TCP\\Port"), 1));
}

void tst_Registry::garbageFileGivesDefaults()
{
    QVERIFY(QDir().mkpath(m_dir->path() + QStringLiteral("/Nuvreth")));
    // The literal is split after \x7f because a hex escape takes in every hex digit that follows,
    // and the E would become part of it.
    static const char head[] = "\x7f" "ELF\x02\x01\x01\0\0\0[TCP\nPort\0=1\n=[\n]]\n[\xff\xfe]\n"
                               "Port=%Z1\n[%zz]\nPort=5\n[TCP]\nPort=%4\n\r\n\0\0\0";
    // Taking the size from the array keeps the zero bytes inside; only the closing terminator is
    // left out.
    QByteArray garbage(head, sizeof(head) - 1);
    // Looks random but is the same on every run. The factor is odd, so each 256 steps go through
    // every byte value once, line feeds, brackets and equals signs included, starting with 13 and
    // then 252.
    for (int i = 0; i < 4096; ++i)
        garbage += char((i * 7919 + 13) % 256);
    QFile f(file());
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(garbage);
    f.close();
    QCOMPARE(RegReadInt(QStringLiteral("TCP\\Port"), 24111), 24111);
    QCOMPARE(RegReadInt(QStringLiteral("TCP\\Delay"), 100), 100);
    QCOMPARE(RegReadStr(QStringLiteral("RS\\Detect\\Name"), "d"), QByteArray("d"));
    QCOMPARE(RegReadInt(QStringLiteral("RS\\COM"), 1), 1);
}

// Lines that make no sense must not stop a write or cost the readable values around them: Delay=77
// is still there afterwards.
void tst_Registry::writeOverGarbageKeepsNewValue()
{
    QVERIFY(QDir().mkpath(m_dir->path() + QStringLiteral("/Nuvreth")));
    QFile f(file());
    QVERIFY(f.open(QIODevice::WriteOnly));
    static const char text[] = "\0\0junk\n[TCP]\nDelay=77\nno equals sign\n";
    // The text begins with a zero byte, so the length has to come from sizeof; a string length
    // would be 0.
    f.write(text, sizeof(text) - 1);
    f.close();
    RegWriteInt(QStringLiteral("TCP\\Port"), 555);
    QCOMPARE(RegReadInt(QStringLiteral("TCP\\Port"), 0), 555);
    QCOMPARE(RegReadInt(QStringLiteral("TCP\\Delay"), 0), 77);
}

// Values may not be kept in memory between calls, since the file can change at any time. The
// outside text also uses other letter case and CR LF line ends.
void tst_Registry::changeMadeOutsideIsSeenAtNextRead()
{
    RegWriteInt(QStringLiteral("TCP\\Port"), 1);
    QFile f(file());
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("[tcp]\r\nPORT=4242\r\n");
    f.close();
    QCOMPARE(RegReadInt(QStringLiteral("TCP\\Port"), 0), 4242);
}


void tst_Registry::handEditedFileReads_data()
{
    // "-" stands for the value not being found (the default comes back).
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("expected");
    const QString port = QStringLiteral("TCP\\Port");
    const QString rsPort = QStringLiteral("RS\\Port");
    QTest::newRow("canonical") << QByteArray("[TCP]\nPort=8080\n") << port << QByteArray("8080");
    QTest::newRow("blank after header") << QByteArray("[RS]\nCOM=3\n[TCP] \nPort=8080\n") << port
                                        << QByteArray("8080");
    // Looks for Port under RS, to show that a header with a blank after it really ends the key
    // before. Several rows below come in such pairs, one for the key meant and one for the key
    // before it.
    QTest::newRow("blank after header, not the key before")
        << QByteArray("[RS]\nCOM=3\n[TCP] \nPort=8080\n") << rsPort << QByteArray("-");
    QTest::newRow("blanks around header and name")
        << QByteArray("  [ TCP ]\t\n  Port   =   8080  \n") << port << QByteArray("8080");
    QTest::newRow("tabs around =") << QByteArray("[TCP]\r\nPort\t=\t8080\r\n") << port
                                   << QByteArray("8080");
    QTest::newRow("byte-order mark") << QByteArray("\xEF\xBB\xBF[TCP]\nPort=8080\n") << port
                                     << QByteArray("8080");
    QTest::newRow("byte-order mark, blank header")
        << QByteArray("\xEF\xBB\xBF [TCP] \r\nPort = 8080\r\n") << port << QByteArray("8080");
    QTest::newRow("blanks around key levels")
        << QByteArray("[ RS \\ Detect ]\nName = COM4\n") << QStringLiteral("RS\\Detect\\Name")
        << QByteArray("COM4");
    QTest::newRow("blank inside a name stays")
        << QByteArray("[Config]\nMy Value = a b\n") << QStringLiteral("Config\\My Value")
        << QByteArray("a b");
    // The value is there but empty, which is not the same as "-": the caller gets an empty text
    // and not its default.
    QTest::newRow("nothing after =") << QByteArray("[TCP]\nPort =  \n") << port << QByteArray();
    // Blanks are trimmed before escapes are decoded, so an edge space written as %20 stays while
    // the plain one after it goes.
    QTest::newRow("escaped edge spaces kept")
        << QByteArray("[TCP]\nPort = %20x%20 \n") << port << QByteArray(" x ");
    QTest::newRow("text after header: no key")
        << QByteArray("[RS]\nCOM=3\n[TCP] x\nPort=8080\n") << port << QByteArray("-");
    // A header that cannot be read still ends the key before it. Values below it belong to no key
    // until the next valid header, so they never slip into RS.
    QTest::newRow("text after header: not the key before")
        << QByteArray("[RS]\nCOM=3\n[TCP] x\nPort=8080\n") << rsPort << QByteArray("-");
    QTest::newRow("unclosed header: not the key before")
        << QByteArray("[RS]\nCOM=3\n[TCP\nPort=8080\n") << rsPort << QByteArray("-");
    QTest::newRow("empty level: not the key before")
        << QByteArray("[RS]\nCOM=3\n[TCP\\ ]\nPort=8080\n") << rsPort << QByteArray("-");
    QTest::newRow("valid header after an invalid one")
        << QByteArray("[TCP] x\nPort=1\n[TCP]\nPort=2\n") << port << QByteArray("2");
    QTest::newRow("blank header is the base key")
        << QByteArray("[TCP]\nPort=1\n[ ]\nPort=2\n") << QStringLiteral("Port") << QByteArray("2");
}

void tst_Registry::handEditedFileReads()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, path);
    QFETCH(QByteArray, expected);
    writeFile(text);
    // A default that no row expects, so a value stored as empty can be told from one that was not
    // found.
    const QByteArray missing("\x01missing");
    const QByteArray read = RegReadStr(path, missing);
    QCOMPARE(read, expected == "-" ? missing : expected);
    if (expected == "8080")
        QCOMPARE(RegReadInt(path, 0), 8080);
}

void tst_Registry::handEditedValueSurvivesAWrite_data()
{
    // Raw control bytes an editor left in a value; the value reads the same
    // before and after the store writes the file anew.
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QByteArray>("value");
    // The last carriage return belongs to the line end and the blank before it is trimmed, which
    // leaves "a" and the first carriage return as the value.
    QTest::newRow("carriage return at the end") << QByteArray("Name=a\r \r\n") << QByteArray("a\r");
    QTest::newRow("carriage return inside") << QByteArray("Name=a\rb\n") << QByteArray("a\rb");
    QTest::newRow("escape and bell") << QByteArray("Name=\x1b[1m\x07\n") << QByteArray("\x1b[1m\x07");
    QTest::newRow("tab inside") << QByteArray("Name = a\tb \n") << QByteArray("a\tb");
}

void tst_Registry::handEditedValueSurvivesAWrite()
{
    QFETCH(QByteArray, line);
    QFETCH(QByteArray, value);
    const QString name = QStringLiteral("RS\\Detect\\Name");
    writeFile("[RS\\Detect]\n" + line);
    QCOMPARE(RegReadStr(name, QByteArray()), value);
    // Writing an unrelated value makes the store write the whole file anew, so the control bytes
    // have to be put down in a form that reads back the same.
    RegWriteInt(QStringLiteral("TCP\\Delay"), 50);
    QCOMPARE(RegReadStr(name, QByteArray()), value);
    QCOMPARE(RegReadInt(QStringLiteral("TCP\\Delay"), 0), 50);
}

void tst_Registry::writeAfterHandEditIsCanonical_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("written");
    // One write tidies the whole file: the byte-order mark, the blanks and the CR LF ends go, and
    // Delay joins the TCP key already there instead of starting a second one.
    QTest::newRow("blanks") << QByteArray("\xEF\xBB\xBF[RS]\r\n COM = 3 \r\n[ TCP ] \r\nPort = 8080\r\n")
                            << QByteArray("[RS]\nCOM=3\n[TCP]\nPort=8080\nDelay=50\n");
    // The value under the broken line is dropped, not moved into [RS].
    QTest::newRow("broken header") << QByteArray("[RS]\nCOM=3\n[TCP] x\nPort=8080\n")
                                   << QByteArray("[RS]\nCOM=3\n[TCP]\nDelay=50\n");
}

void tst_Registry::writeAfterHandEditIsCanonical()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, written);
    writeFile(text);
    RegWriteInt(QStringLiteral("TCP\\Delay"), 50);
    // Compares every byte of the file, so order, spelling and line ends count as well as the
    // values.
    QCOMPARE(readFile(), written);
    QCOMPARE(RegReadInt(QStringLiteral("RS\\COM"), 0), 3);
    QCOMPARE(RegReadInt(QStringLiteral("RS\\Port"), -1), -1);
}

// Runs with a QCoreApplication only, so this test needs no display.
QTEST_GUILESS_MAIN(tst_Registry)
#include "tst_registry.moc"
