#pragma once

// The whole program in one test process: the six modules on a temporary
// settings folder, message boxes answered by the test, the browser launch
// recorded instead of performed.

#include "app/AppGlobals.h"
#include "app/TModules.h"
#include "gateway/TTCPForm.h"
#include "platform/TApplication.h"
#include "platform/TComm.h"
#include "platform/TDialogs.h"
#include "platform/TServerSocket.h"
#include "platform/TShell.h"
#include "relay/TDistForm.h"
#include "serial/TRSForm.h"
#include "settings/UtilsRegistry.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPlainTextEdit>
#include <QSettings>
#include <QStringList>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>
#include <memory>
#include <vector>

// Points the per-user configuration folder (settings file and COM port links)
// at a fresh temporary folder for as long as it lives, and the serial lock
// files at a folder of their own inside it: tests never meet the real
// /run/lock, nor one another. On Windows, where the settings are in the
// registry, the test program's own key below
// HKEY_CURRENT_USER\SOFTWARE\Nuvreth (named after the program) starts and
// ends empty instead.
class TTempConfigHome
{
public:
    TTempConfigHome()
        : m_previous(qgetenv("XDG_CONFIG_HOME"))
        , m_previousLocks(qgetenv("MORVANE_LOCK_DIR"))
    {
        qputenv("XDG_CONFIG_HOME", m_dir.path().toLocal8Bit());
        QDir().mkpath(lockFolder());
        qputenv("MORVANE_LOCK_DIR", QFile::encodeName(lockFolder()));
        clearProgramKey();
    }
    ~TTempConfigHome()
    {
        clearProgramKey();
        if (m_previous.isEmpty())
            qunsetenv("XDG_CONFIG_HOME");
        else
            qputenv("XDG_CONFIG_HOME", m_previous);
        if (m_previousLocks.isEmpty())
            qunsetenv("MORVANE_LOCK_DIR");
        else
            qputenv("MORVANE_LOCK_DIR", m_previousLocks);
    }
    QString path() const { return m_dir.path(); }
    // Where the serial lock files go, in place of /run/lock.
    QString lockFolder() const { return m_dir.path() + QStringLiteral("/lock"); }

    // Makes COMn name the given device node (a pty slave, for example).
    bool linkPort(const QString &comName, const QString &target) const
    {
        const QString folder = m_dir.path() + QStringLiteral("/Nuvreth/ports");
        QDir().mkpath(folder);
        const QString link = folder + QLatin1Char('/') + comName;
        QFile::remove(link);
        return QFile::link(target, link);
    }

private:
    static void clearProgramKey()
    {
#ifdef Q_OS_WIN
        QSettings(QStringLiteral("HKEY_CURRENT_USER\\SOFTWARE\\Nuvreth"), QSettings::NativeFormat)
            .remove(QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName());
#endif
    }

    QTemporaryDir m_dir;
    QByteArray m_previous;
    QByteArray m_previousLocks;
};

// Points the user's runtime folder ($XDG_RUNTIME_DIR), where large requests
// wait in files, at a fresh temporary folder for as long as it lives.
class TTempRuntimeFolder
{
public:
    TTempRuntimeFolder() : m_previous(qgetenv("XDG_RUNTIME_DIR"))
    {
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_dir.path()));
    }
    ~TTempRuntimeFolder()
    {
        if (m_previous.isEmpty())
            qunsetenv("XDG_RUNTIME_DIR");
        else
            qputenv("XDG_RUNTIME_DIR", m_previous);
    }
    QString path() const { return m_dir.path(); }
    // The files in it now that have a name.
    QStringList files() const
    {
        return QDir(m_dir.path()).entryList(QDir::Files | QDir::Hidden | QDir::System);
    }
    // The files in it that this process holds open, named or not (a file
    // made without a name, as Linux allows, shows as "<folder>/#<inode>
    // (deleted)"): the descriptors that lead there (Linux).
    QStringList openFiles() const
    {
        QStringList open;
        const QString folder = QFileInfo(m_dir.path()).canonicalFilePath() + QLatin1Char('/');
        const QDir fds(QStringLiteral("/proc/self/fd"));
        for (const QString &fd : fds.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
            const QString target = QFileInfo(fds.filePath(fd)).symLinkTarget();
            if (target.startsWith(folder))
                open << fds.filePath(fd);
        }
        return open;
    }

private:
    QTemporaryDir m_dir;
    QByteArray m_previous;
};

// A TCP port that was free a moment ago, for a program that must be told
// its port in advance (the settings, a browser address).
inline quint16 freeTcpPort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::Any, 0))
        return 0;
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

// Runs the event loop until done() holds or the time is up; true when it
// holds. Unlike QTRY_*, which sleeps 10 ms between turns of the loop, this
// lets a long transfer go at the program's own pace.
inline bool runUntil(const std::function<bool()> &done, int timeoutMs)
{
    if (done())
        return true;
    QEventLoop loop;
    QTimer check;
    check.setTimerType(Qt::PreciseTimer);
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (done())
            loop.quit();
    });
    check.start(5);
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    loop.exec();
    return done();
}

class TTestRig
{
public:
    // Creates the six modules. Call InitApplication() yourself once the
    // settings the test wants are written (RegWriteInt and friends work as
    // soon as the modules exist).
    TTestRig()
    {
        AppClosing = false;
        CommShutdown = false;
        ResetApplicationTerminated();
        m_previousDlg = SetMessageDlgHandler([this](const TMsgDlgRequest &r) {
            boxes.push_back(r);
            if (!answers.empty()) {
                const TModalResult a = answers.front();
                answers.erase(answers.begin());
                return a;
            }
            return r.buttons.empty() ? TModalResult::None : TModalResult::OK;
        });
        m_previousShell = SetShellOpener([this](const QString &url) { opened.push_back(url); });
        modules = std::make_unique<TModules>();
    }
    ~TTestRig()
    {
        modules.reset();
        SetMessageDlgHandler(std::move(m_previousDlg));
        SetShellOpener(std::move(m_previousShell));
        AppClosing = false;
        CommShutdown = false;
        ResetApplicationTerminated();
    }

    void InitApplication() { modules->InitApplication(); }

    // "Relay\Fast" left out of the settings: how answers end by default.
    static constexpr int FastUnset = -1;

    // Starts the program relaying between the device node, linked as COM7,
    // and a free TCP port, with the given send delay and "Relay\Fast" (0
    // or false: at the silence, 1 or true: by the framing, FastUnset: not
    // written). Returns that port, or 0 when the relay did not come up on
    // COM7.
    quint16 startRelayOnCom7(const QString &devicePath, int sendDelay, int fast)
    {
        if (!config.linkPort(QStringLiteral("COM7"), devicePath))
            return 0;
        RegWriteInt(QStringLiteral("TCP\\Port"), 0);
        RegWriteInt(QStringLiteral("TCP\\Delay"), sendDelay);
        RegWriteInt(QStringLiteral("RS\\COM"), 7);
        if (fast != FastUnset)
            RegWriteInt(QStringLiteral("Relay\\Fast"), fast);
        InitApplication();
        return RSForm->DeviceName() == QLatin1String("COM7") ? TCPForm->ServerSocket->LocalPort() : 0;
    }

    TTempConfigHome config;                  // before modules: they read it
    std::unique_ptr<TModules> modules;
    std::vector<TMsgDlgRequest> boxes;       // every box shown, in order
    std::vector<TModalResult> answers;       // answers to give, in order (then OK)
    QStringList opened;                      // addresses handed to the shell

private:
    TMsgDlgHandler m_previousDlg;
    TShellOpener m_previousShell;
};

// The texts of the event log's "RS: " lines, without time stamp and prefix.
inline QStringList rsLog()
{
    QStringList out;
    const QStringList lines = DistForm->Memo1->toPlainText().split(QLatin1Char('\n'));
    for (const QString &line : lines) {
        const qsizetype at = line.indexOf(QLatin1String("RS: "));
        if (at >= 0)
            out << line.mid(at + 4);
    }
    return out;
}
