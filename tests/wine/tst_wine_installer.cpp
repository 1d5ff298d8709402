// The Windows installer under Wine, driven from Linux: a silent install for
// the user, the installed program started from its folder (every library
// and plugin it loads must come from there) relaying to the device
// simulator on COM5, the Start menu entry and the "Apps & features" record,
// an install over a running program, the silent uninstall, and the same for
// everyone on the computer.
//
// Run by scripts/test.sh (part "windows") in the run's own Wine prefix, in
// which nothing was installed before:
//   MORVANE_WINDOWS_INSTALLER  the installer the Windows build made
//   WINEPREFIX                 the prefix, started
//   DISPLAY                    an X server for the program's windows

#include "TWineRig.h"

#include <QDir>
#include <QDirIterator>
#include <QSet>
#include <QTemporaryDir>

#include <memory>

namespace {

const QString UninstallKey = QStringLiteral("\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Morvane");
const QString RunKey = QStringLiteral("HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run");
constexpr int UninstallMs = 60000;

// What the installer lays out: the program, the Qt libraries and plugins it
// loads, the compiler's runtime, the licence and the uninstaller.
const QStringList InstalledFiles{
    QStringLiteral("morvane.exe"),         QStringLiteral("Qt6Core.dll"),
    QStringLiteral("Qt6Gui.dll"),          QStringLiteral("Qt6Widgets.dll"),
    QStringLiteral("Qt6Network.dll"),      QStringLiteral("libstdc++-6.dll"),
    QStringLiteral("libgcc_s_seh-1.dll"),  QStringLiteral("libwinpthread-1.dll"),
    QStringLiteral("platforms/qwindows.dll"), QStringLiteral("styles/qwindowsvistastyle.dll"),
    QStringLiteral("LICENSE.txt"),         QStringLiteral("Uninstall.exe"),
};

// The files under folder, as paths relative to it.
QSet<QString> filesUnder(const QString &folder)
{
    QSet<QString> files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        files.insert(QDir(folder).relativeFilePath(it.next()));
    return files;
}

// A string of a version resource's string table: the UTF-16 text after its
// key, past the padding to the next 32-bit boundary.
QString versionString(const QByteArray &image, const QString &key)
{
    QByteArray pattern(reinterpret_cast<const char *>(key.utf16()), key.size() * 2);
    pattern.append(2, '\0');
    const qsizetype at = image.indexOf(pattern);
    if (at < 0)
        return QString();
    qsizetype pos = at + pattern.size();
    pos = (pos + 3) & ~qsizetype(3);
    QString text;
    for (; pos + 1 < image.size(); pos += 2) {
        const char16_t unit = char16_t(uchar(image[pos]) | uchar(image[pos + 1]) << 8);
        if (unit == 0)
            break;
        text += QChar(unit);
    }
    return text;
}

// Whether a shortcut file names target, in its ANSI or its UTF-16 strings.
bool shortcutNames(const QString &lnk, const QString &target)
{
    QFile file(lnk);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray data = file.readAll();
    return data.contains(target.toLatin1())
           || data.contains(QByteArray(reinterpret_cast<const char *>(target.utf16()), target.size() * 2));
}

} // namespace

class tst_WineInstaller : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();

    void installerCarriesTheProjectVersion();
    void silentInstallIsForTheUserWithAStartMenuEntry();
    void appsAndFeaturesRecordDescribesTheInstallation_data();
    void appsAndFeaturesRecordDescribesTheInstallation();
    void installedProgramRelaysAndLoadsOnlyItsOwnFiles();
    void installOverARunningProgramClosesItFirst();
    void silentUninstallRemovesAllButTheSettings();
    void installForEveryoneGoesToProgramFiles();

private:
    // A Windows path as a Linux path in the prefix.
    QString unixPath(const QString &windowsPath) const;
    bool runInstaller(const QStringList &options);
    bool uninstall(const QString &windowsFolder, const QString &recordRoot);
    bool waitForLog(const QString &text, int timeoutMs);
    void startInstalled();
    void stopInstalled();

    QString m_prefix;
    QTemporaryDir m_home;
    QString m_installer;        // a copy outside the build tree
    QString m_userFolder;       // Windows paths of the per-user installation
    QString m_userShortcut;
    QString m_programFiles;     // and of everyone's
    QString m_commonShortcut;
    quint16 m_port = 0;
    std::unique_ptr<TDevice> m_device;
    QProcess m_morvane;
    QString m_log;
};

void tst_WineInstaller::initTestCase()
{
    const QString built = qEnvironmentVariable("MORVANE_WINDOWS_INSTALLER");
    m_prefix = qEnvironmentVariable("WINEPREFIX");
    QVERIFY2(QFileInfo(built).isFile(), "MORVANE_WINDOWS_INSTALLER must name the installer");
    QVERIFY2(QFileInfo(m_prefix + QStringLiteral("/dosdevices")).isDir(), "WINEPREFIX must name a started prefix");
    QVERIFY2(!qEnvironmentVariableIsEmpty("DISPLAY"), "DISPLAY must name an X server");
    QVERIFY(m_home.isValid());
    m_installer = m_home.filePath(QFileInfo(built).fileName());
    QVERIFY(QFile::copy(built, m_installer));

    // The shell folders as this prefix names them.
    const TRun folders = run(QStringLiteral("wine"),
                             {QStringLiteral("cmd"), QStringLiteral("/c"),
                              QStringLiteral("echo %LOCALAPPDATA%&echo %APPDATA%&echo %ProgramFiles%&echo %ProgramData%")});
    const QStringList lines = QString::fromLocal8Bit(folders.out).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
    QVERIFY2(folders.code == 0 && lines.size() == 4, folders.out.constData());
    const QString startMenu = QStringLiteral("\\Microsoft\\Windows\\Start Menu\\Programs\\Morvane.lnk");
    m_userFolder = lines[0] + QStringLiteral("\\Programs\\Morvane");
    m_userShortcut = lines[1] + startMenu;
    m_programFiles = lines[2] + QStringLiteral("\\Morvane");
    m_commonShortcut = lines[3] + startMenu;

    // The device on COM5, and settings that name it and a free TCP port.
    m_device = std::make_unique<TDevice>(m_home.path(), QStringList{QStringLiteral("--baud"), QStringLiteral("0")});
    QVERIFY(m_device->isReady());
    QVERIFY(plugCom5(m_prefix, m_home.path() + QStringLiteral("/Nuvreth/ports/COM200")));
    reg({QStringLiteral("delete"), BaseKey, QStringLiteral("/f")});
    m_port = freeTcpPort();
    QVERIFY(m_port != 0);
    QVERIFY(regPut(BaseKey + QStringLiteral("\\RS"), QStringLiteral("COM"), QStringLiteral("5")));
    QVERIFY(regPut(BaseKey + QStringLiteral("\\TCP"), QStringLiteral("Port"), QString::number(m_port)));

    connect(&m_morvane, &QProcess::readyReadStandardError, this,
            [this] { m_log += QString::fromLocal8Bit(m_morvane.readAllStandardError()); });
}

void tst_WineInstaller::cleanupTestCase()
{
    stopInstalled();
    m_device.reset();
    unplugCom5(m_prefix);
}

QString tst_WineInstaller::unixPath(const QString &windowsPath) const
{
    QString path = windowsPath;
    path.replace(QLatin1Char('\\'), QLatin1Char('/'));
    if (path.size() >= 2 && path[1] == QLatin1Char(':'))
        path = m_prefix + QStringLiteral("/dosdevices/") + path.left(2).toLower() + path.mid(2);
    return path;
}

bool tst_WineInstaller::runInstaller(const QStringList &options)
{
    const TRun install = run(QStringLiteral("wine"), QStringList{m_installer, QStringLiteral("/S")} + options, StartMs);
    if (install.code != 0)
        qWarning("the installer ended with %d: %s", install.code, install.err.constData());
    return install.code == 0;
}

// The uninstaller copies itself away and lets the copy do the work: done
// when the folder and the record are gone.
bool tst_WineInstaller::uninstall(const QString &windowsFolder, const QString &recordRoot)
{
    const TRun started = run(QStringLiteral("wine"), {windowsFolder + QStringLiteral("\\Uninstall.exe"), QStringLiteral("/S")});
    if (started.code != 0)
        return false;
    QDeadlineTimer deadline(UninstallMs);
    while (!deadline.hasExpired()) {
        if (!QFileInfo::exists(unixPath(windowsFolder)) && !regKeyExists(recordRoot + UninstallKey))
            return true;
        QTest::qWait(250);
    }
    return false;
}

bool tst_WineInstaller::waitForLog(const QString &text, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!m_log.contains(text) && !deadline.hasExpired())
        QTest::qWait(50);
    return m_log.contains(text);
}

// The installed program, started from its folder as the Start menu entry
// starts it, with Wine telling every module it loads; nothing of Qt's
// configuration or of the build reaches it.
void tst_WineInstaller::startInstalled()
{
    m_log.clear();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("WINEDEBUG"), QStringLiteral("-all,+loaddll"));
    for (const char *name : {"WINEPATH", "QT_PLUGIN_PATH", "QT_QPA_PLATFORM_PLUGIN_PATH", "QT_QPA_PLATFORM"})
        env.remove(QString::fromLatin1(name));
    m_morvane.setProcessEnvironment(env);
    m_morvane.setWorkingDirectory(unixPath(m_userFolder));
    m_morvane.start(QStringLiteral("wine"), {m_userFolder + QStringLiteral("\\morvane.exe")});
    QVERIFY2(waitForLog(QStringLiteral("TCP: Listen"), StartMs), qPrintable(m_log));
    QVERIFY2(waitForLog(QStringLiteral("RS: Open COM5"), StartMs), qPrintable(m_log));
}

void tst_WineInstaller::stopInstalled()
{
    if (m_morvane.state() == QProcess::NotRunning)
        return;
    m_morvane.kill();
    m_morvane.waitForFinished(10000);
}

void tst_WineInstaller::installerCarriesTheProjectVersion()
{
    QFile file(m_installer);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray image = file.readAll();
    QCOMPARE(versionString(image, QStringLiteral("ProductVersion")), QStringLiteral(MORVANE_VERSION));
    QCOMPARE(versionString(image, QStringLiteral("FileVersion")), QStringLiteral(MORVANE_VERSION));
    QCOMPARE(versionString(image, QStringLiteral("ProductName")), QStringLiteral("Morvane"));
    QVERIFY(QFileInfo(m_installer).fileName().contains(QStringLiteral(MORVANE_VERSION)));
}

void tst_WineInstaller::silentInstallIsForTheUserWithAStartMenuEntry()
{
    QVERIFY(runInstaller({}));

    QSet<QString> expected(InstalledFiles.cbegin(), InstalledFiles.cend());
    QCOMPARE(filesUnder(unixPath(m_userFolder)), expected);
    QVERIFY(!QFileInfo::exists(unixPath(m_programFiles)));

    // The licence as the licence page showed it, with Windows' line ends.
    QFile licence(QStringLiteral(MORVANE_LICENSE_FILE));
    QFile installed(unixPath(m_userFolder) + QStringLiteral("/LICENSE.txt"));
    QVERIFY(licence.open(QIODevice::ReadOnly) && installed.open(QIODevice::ReadOnly));
    const QByteArray text = installed.readAll();
    QVERIFY(!text.isEmpty());
    QCOMPARE(QByteArray(text).replace("\r\n", "\n"), licence.readAll().replace("\r\n", "\n"));
    QCOMPARE(text.count('\n'), text.count("\r\n"));

    QVERIFY2(shortcutNames(unixPath(m_userShortcut), m_userFolder + QStringLiteral("\\morvane.exe")),
             qPrintable(m_userShortcut));
    QVERIFY(!QFileInfo::exists(unixPath(m_commonShortcut)));
    // Starting with Windows only when asked for.
    QCOMPARE(regGet(RunKey, QStringLiteral("morvane")).type, QString());
}

void tst_WineInstaller::appsAndFeaturesRecordDescribesTheInstallation_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("data");
    const QString uninstaller = QLatin1Char('"') + m_userFolder + QStringLiteral("\\Uninstall.exe\"");
    const QString sz = QStringLiteral("REG_SZ");
    QTest::newRow("name") << QStringLiteral("DisplayName") << sz << QStringLiteral("Morvane");
    QTest::newRow("version") << QStringLiteral("DisplayVersion") << sz << QStringLiteral(MORVANE_VERSION);
    QTest::newRow("publisher") << QStringLiteral("Publisher") << sz << QStringLiteral("Nuvreth");
    QTest::newRow("icon") << QStringLiteral("DisplayIcon") << sz << m_userFolder + QStringLiteral("\\morvane.exe,0");
    QTest::newRow("folder") << QStringLiteral("InstallLocation") << sz << m_userFolder;
    QTest::newRow("uninstall") << QStringLiteral("UninstallString") << sz << uninstaller;
    QTest::newRow("quiet uninstall") << QStringLiteral("QuietUninstallString") << sz << uninstaller + QStringLiteral(" /S");
    QTest::newRow("support link") << QStringLiteral("URLInfoAbout") << sz << QStringLiteral("https://www.nuvreth.example/");
}

void tst_WineInstaller::appsAndFeaturesRecordDescribesTheInstallation()
{
    QFETCH(QString, name);
    QFETCH(QString, type);
    QFETCH(QString, data);
    const TRegValue value = regGet(QStringLiteral("HKCU") + UninstallKey, name);
    QCOMPARE(value.type, type);
    QCOMPARE(value.data, data);
    QVERIFY(!regKeyExists(QStringLiteral("HKLM") + UninstallKey));

    // The size in KiB, as the files take it.
    const TRegValue size = regGet(QStringLiteral("HKCU") + UninstallKey, QStringLiteral("EstimatedSize"));
    QCOMPARE(size.type, QStringLiteral("REG_DWORD"));
    qint64 bytes = 0;
    for (const QString &file : InstalledFiles)
        bytes += QFileInfo(unixPath(m_userFolder) + QLatin1Char('/') + file).size();
    const qint64 kib = size.data.toLongLong(nullptr, 16);
    QVERIFY2(qAbs(kib - bytes / 1024) <= 64, qPrintable(size.data));
}

void tst_WineInstaller::installedProgramRelaysAndLoadsOnlyItsOwnFiles()
{
    const TRun version = run(QStringLiteral("wine"), {m_userFolder + QStringLiteral("\\morvane.exe"), QStringLiteral("--version")});
    QCOMPARE(version.out.trimmed(), QByteArray("Morvane " MORVANE_VERSION));

    startInstalled();
    const QByteArray reply = exchange(m_port, "GET /id.txt HTTP/1.1\r\nHost: localhost\r\n\r\n");
    QVERIFY2(reply.startsWith("HTTP/1.1 200 OK\r\n"), reply.left(200).constData());
    QCOMPARE(bodyOf(reply), QByteArray("ID=MORVANE-SIM-1\r\n"));

    // Wine's own libraries are built in; every other one it loaded must be
    // one of the installed files, and every installed library was loaded.
    const QRegularExpression loaded(QStringLiteral("Loaded L\"(.+?)\" at \\S+: native"));
    const QString folder = m_userFolder.toLower() + QLatin1Char('\\');
    QSet<QString> ownFiles;
    for (auto it = loaded.globalMatch(m_log); it.hasNext();) {
        const QString module = it.next().captured(1).replace(QStringLiteral("\\\\"), QStringLiteral("\\"));
        QVERIFY2(module.toLower().startsWith(folder), qPrintable(module));
        ownFiles.insert(module.mid(folder.size()).replace(QLatin1Char('\\'), QLatin1Char('/')));
    }
    QSet<QString> libraries;
    for (const QString &file : InstalledFiles)
        if (file.endsWith(QStringLiteral(".dll")) || file == QStringLiteral("morvane.exe"))
            libraries.insert(file);
    QCOMPARE(ownFiles, libraries);
}

void tst_WineInstaller::installOverARunningProgramClosesItFirst()
{
    QVERIFY(m_morvane.state() == QProcess::Running);
    QVERIFY(runInstaller({QStringLiteral("/StartWithWindows")}));
    // Closed before the files were replaced, without the close question.
    QVERIFY2(m_morvane.waitForFinished(10000), qPrintable(m_log));
    QVERIFY(m_log.contains(QStringLiteral("Close request from another program: closing")));

    QSet<QString> expected(InstalledFiles.cbegin(), InstalledFiles.cend());
    QCOMPARE(filesUnder(unixPath(m_userFolder)), expected);
    // The value the program's own menu entry writes for this program file.
    const TRegValue run = regGet(RunKey, QStringLiteral("morvane"));
    QCOMPARE(run.type, QStringLiteral("REG_SZ"));
    QCOMPARE(run.data, m_userFolder + QStringLiteral("\\morvane.exe --hidden"));
}

void tst_WineInstaller::silentUninstallRemovesAllButTheSettings()
{
    QVERIFY(uninstall(m_userFolder, QStringLiteral("HKCU")));
    QVERIFY(!QFileInfo::exists(unixPath(m_userShortcut)));
    QCOMPARE(regGet(RunKey, QStringLiteral("morvane")).type, QString());
    // Kept when silent: the settings.
    QCOMPARE(regGet(BaseKey + QStringLiteral("\\RS"), QStringLiteral("COM")).data, QStringLiteral("5"));
    QCOMPARE(regGet(BaseKey + QStringLiteral("\\TCP"), QStringLiteral("Port")).data, QString::number(m_port));
}

// For everyone: Program Files, the machine's Start menu and record; the Run
// value stays the installing user's, its path quoted for the blank in it.
void tst_WineInstaller::installForEveryoneGoesToProgramFiles()
{
    QVERIFY(runInstaller({QStringLiteral("/AllUsers"), QStringLiteral("/StartWithWindows")}));
    QSet<QString> expected(InstalledFiles.cbegin(), InstalledFiles.cend());
    QCOMPARE(filesUnder(unixPath(m_programFiles)), expected);
    QVERIFY(!QFileInfo::exists(unixPath(m_userFolder)));
    QVERIFY(shortcutNames(unixPath(m_commonShortcut), m_programFiles + QStringLiteral("\\morvane.exe")));
    QVERIFY(!QFileInfo::exists(unixPath(m_userShortcut)));
    QCOMPARE(regGet(QStringLiteral("HKLM") + UninstallKey, QStringLiteral("InstallLocation")).data, m_programFiles);
    QVERIFY(!regKeyExists(QStringLiteral("HKCU") + UninstallKey));
    QVERIFY(m_programFiles.contains(QLatin1Char(' ')));
    QCOMPARE(regGet(RunKey, QStringLiteral("morvane")).data,
             QLatin1Char('"') + m_programFiles + QStringLiteral("\\morvane.exe\" --hidden"));

    QVERIFY(uninstall(m_programFiles, QStringLiteral("HKLM")));
    QVERIFY(!QFileInfo::exists(unixPath(m_commonShortcut)));
    QCOMPARE(regGet(RunKey, QStringLiteral("morvane")).type, QString());
}

QTEST_GUILESS_MAIN(tst_WineInstaller)
#include "tst_wine_installer.moc"
