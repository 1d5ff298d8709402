// What the Windows program carries for Windows to read: the version resource
// made from the project's version (which the file's properties show, and
// which agrees with the About box), the icon and the manifest.

#include "about/VersionInfo.h"

#include <QDir>
#include <QtTest>

#include <windows.h>

#include <shellapi.h>

namespace {

// The path is fixed when the test is built, and the macro has to expand to a string literal. It is
// turned to backslashes wherever a Windows function takes it.
const QString Program = QStringLiteral(MORVANE_EXE);

// Also used on temporaries, which live until the end of the full expression and so outlast the
// call they are passed to.
const wchar_t *wide(const QString &text)
{
    return reinterpret_cast<const wchar_t *>(text.utf16());
}

// The program loaded as a file of resources, not to run.
class TResourceFile
{
public:
    // Mapped as data, the program's code does not run and its DLLs are not loaded. A failure
    // leaves a null handle, which isValid() reports.
    TResourceFile()
        : m_module(LoadLibraryExW(wide(QDir::toNativeSeparators(Program)), nullptr,
                                  LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE))
    {
    }
    ~TResourceFile()
    {
        if (m_module)
            FreeLibrary(m_module);
    }
    // A copy would free the same module a second time.
    TResourceFile(const TResourceFile &) = delete;
    TResourceFile &operator=(const TResourceFile &) = delete;

    // To be checked before resource(): with a null module, Windows would search the test program's
    // own resources instead.
    bool isValid() const { return m_module != nullptr; }
    // Gives an empty array when the resource does not exist. Otherwise the bytes are copied,
    // because the locked memory belongs to the module and goes with it.
    QByteArray resource(const wchar_t *type, int id) const
    {
        const HRSRC found = FindResourceW(m_module, MAKEINTRESOURCEW(id), type);
        if (!found)
            return QByteArray();
        const HGLOBAL loaded = LoadResource(m_module, found);
        return QByteArray(static_cast<const char *>(LockResource(loaded)), qsizetype(SizeofResource(m_module, found)));
    }

private:
    HMODULE m_module;
};

} // namespace

// The version block is read once into m_block, and the version tests query that copy. The icon and
// manifest tests open the program for themselves with TResourceFile.
class tst_WinVersion : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void versionResourceCarriesTheProjectVersion_data();
    void versionResourceCarriesTheProjectVersion();
    void fixedPartIsAnApplicationOfThatVersion();
    void aboutBoxShowsTheResourcesFileVersion();
    void iconHoldsEverySizeWindowsShows();
    void manifestAsksForNoElevation();

private:
    QString value(const QString &key) const;
    // VerQueryValueW returns pointers into this buffer, so it must not change while one is in use.
    QByteArray m_block;
};

void tst_WinVersion::initTestCase()
{
    const std::wstring path = QDir::toNativeSeparators(Program).toStdWString();
    DWORD ignored = 0;
    // Zero means that there is no version resource or that the file cannot be read. The failure
    // then ends the run before any test queries an empty block.
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
    QVERIFY2(size > 0, qPrintable(Program));
    m_block.resize(qsizetype(size));
    QVERIFY(GetFileVersionInfoW(path.c_str(), 0, size, m_block.data()));
}

// As a version reader finds a value: the first translation names the block.
QString tst_WinVersion::value(const QString &key) const
{
    void *data = nullptr;
    UINT length = 0;
    // The length is in bytes: one translation is two WORDs, language and code page, so less than 4
    // holds none.
    if (!VerQueryValueW(m_block.constData(), L"\\VarFileInfo\\Translation", &data, &length) || length < 4)
        return QString();
    const auto *translation = static_cast<const WORD *>(data);
    // Each number becomes four hex digits with leading zeros: language 0x0409 and code page 0x04B0
    // give \StringFileInfo\040904b0\FileVersion for that key.
    const QString path = QStringLiteral("\\StringFileInfo\\%1%2\\%3")
                             .arg(translation[0], 4, 16, QLatin1Char('0'))
                             .arg(translation[1], 4, 16, QLatin1Char('0'))
                             .arg(key);
    if (!VerQueryValueW(m_block.constData(), wide(path), &data, &length))
        return QString();
    return QString::fromWCharArray(static_cast<const wchar_t *>(data));
}

void tst_WinVersion::versionResourceCarriesTheProjectVersion_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("expected");
    QTest::newRow("FileVersion") << QStringLiteral("FileVersion") << QStringLiteral(MORVANE_VERSION);
    QTest::newRow("ProductVersion") << QStringLiteral("ProductVersion") << QStringLiteral(MORVANE_VERSION);
    QTest::newRow("ProductName") << QStringLiteral("ProductName") << QStringLiteral("Morvane");
    QTest::newRow("CompanyName") << QStringLiteral("CompanyName") << QStringLiteral("Nuvreth");
    QTest::newRow("OriginalFilename") << QStringLiteral("OriginalFilename") << QStringLiteral("morvane.exe");
}

void tst_WinVersion::versionResourceCarriesTheProjectVersion()
{
    QFETCH(QString, key);
    QFETCH(QString, expected);
    // A missing entry comes back as a null string, which equals none of the expected texts.
    QCOMPARE(value(key), expected);
}

void tst_WinVersion::fixedPartIsAnApplicationOfThatVersion()
{
    void *data = nullptr;
    UINT length = 0;
    // The single backslash asks for the root block, the binary part that exists apart from the
    // texts and could disagree with them.
    QVERIFY(VerQueryValueW(m_block.constData(), L"\\", &data, &length));
    const auto *fixed = static_cast<const VS_FIXEDFILEINFO *>(data);
    QCOMPARE(fixed->dwSignature, DWORD(0xFEEF04BD));
    QCOMPARE(fixed->dwFileType, DWORD(VFT_APP));
    const QStringList parts = QStringLiteral(MORVANE_VERSION).split(QLatin1Char('.'));
    // Each 32-bit half packs two numbers, the first in the high word: 1.2.3 is 0x00010002 and
    // 0x0003 in the high word of the second half. A part absent from the version text counts as 0.
    QCOMPARE(int(HIWORD(fixed->dwFileVersionMS)), parts.value(0).toInt());
    QCOMPARE(int(LOWORD(fixed->dwFileVersionMS)), parts.value(1).toInt());
    QCOMPARE(int(HIWORD(fixed->dwFileVersionLS)), parts.value(2).toInt());
}

void tst_WinVersion::aboutBoxShowsTheResourcesFileVersion()
{
    // Two separate ways to the same text: the program's own reader and the lookup in this test.
    QCOMPARE(ReadVersionInfo(Program).FileVersion, value(QStringLiteral("FileVersion")));
}

// The icon group of the program's first icon: 16 pixels for a window's
// title up to 256 for Explorer's large view.
void tst_WinVersion::iconHoldsEverySizeWindowsShows()
{
    TResourceFile file;
    QVERIFY(file.isValid());
    const QByteArray group = file.resource(MAKEINTRESOURCEW(14) /* RT_GROUP_ICON */, 1);
    QVERIFY(group.size() >= 6);
    const auto *header = reinterpret_cast<const WORD *>(group.constData());
    // The group starts with three WORDs, of which the third is the number of images. That makes 6
    // bytes, with 14 more for each image, so four images take 62.
    const int count = header[2];
    QCOMPARE(group.size(), qsizetype(6 + 14 * count));
    QList<int> sizes;
    for (int i = 0; i < count; ++i) {
        // The width is one byte, and 256 does not fit, so it is stored as 0. The cast keeps widths
        // from 128 up from turning negative where char is signed.
        const int width = quint8(group.at(6 + 14 * i));
        sizes << (width == 0 ? 256 : width);
    }
    for (const int size : {16, 32, 48, 256})
        QVERIFY2(sizes.contains(size), qPrintable(QStringLiteral("no %1-pixel image").arg(size)));
    // With index -1 and no arrays to fill, the call extracts nothing and returns the number of
    // icons.
    QVERIFY(ExtractIconExW(wide(QDir::toNativeSeparators(Program)), -1, nullptr, nullptr, 0) >= 1);
}

void tst_WinVersion::manifestAsksForNoElevation()
{
    TResourceFile file;
    QVERIFY(file.isValid());
    const QByteArray manifest = file.resource(MAKEINTRESOURCEW(24) /* RT_MANIFEST */, 1);
    // With asInvoker the program runs with the rights of whoever starts it, without a prompt. The
    // search is for the exact bytes, so other spacing or quotes in the manifest would fail it.
    QVERIFY(manifest.contains("requestedExecutionLevel level=\"asInvoker\""));
}

QTEST_GUILESS_MAIN(tst_WinVersion)
#include "tst_win_version.moc"
