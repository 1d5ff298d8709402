#pragma once

// The built program run as a process of its own, on temporary configuration
// and runtime folders shared by every process started from the same home.

#include "app/TStartup.h"
#include "platform/TSettingsFile.h"
#include "platform/TSingleInstance.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>
#include <memory>

class TMorvaneHome
{
public:
    TMorvaneHome()
    {
        // Listen on a free port and leave the serial ports alone.
        writeSettings({{QStringLiteral("TCP\\Port"), "0"}, {QStringLiteral("RS\\COM"), "255"}});
    }

    QProcessEnvironment environment(bool withDisplaySettings = true) const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), config.path());
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
        // Serial lock files in a folder of the test's own, not /run/lock.
        env.insert(QStringLiteral("MORVANE_LOCK_DIR"), locks.path());
        env.remove(QStringLiteral("DISPLAY"));
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        if (withDisplaySettings)
            env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        return env;
    }

    // The lock file and the show-request socket as the program names them
    // on this home.
    QString lockFile() const { return withRuntime([](const TSingleInstance &i) { return i.lockFilePath(); }); }
    QString socketFile() const { return withRuntime([](const TSingleInstance &i) { return i.serverName(); }); }

    // extraEnvironment: "NAME=value" entries set on top. inChild runs in the
    // new process before the program does (async-signal-safe calls only).
    std::unique_ptr<QProcess> start(bool withDisplaySettings = true, const QStringList &arguments = {},
                                    const QStringList &extraEnvironment = {},
                                    const std::function<void()> &inChild = {}) const
    {
        auto process = std::make_unique<QProcess>();
        QProcessEnvironment env = environment(withDisplaySettings);
        for (const QString &entry : extraEnvironment)
            env.insert(entry.section(QLatin1Char('='), 0, 0), entry.section(QLatin1Char('='), 1));
        process->setProcessEnvironment(env);
        process->setProcessChannelMode(QProcess::SeparateChannels);
        if (inChild)
            process->setChildProcessModifier(inChild);
        process->start(QStringLiteral(MORVANE_EXE), arguments);
        return process;
    }

    // Replaces the settings file: the given "Key\\Name" = value pairs.
    void writeSettings(const QList<std::pair<QString, QByteArray>> &values) const
    {
        TSettingsFile settings;
        for (const auto &[path, value] : values) {
            const QStringList parts = path.split(QLatin1Char('\\'));
            settings.setValue(parts.mid(0, parts.size() - 1), parts.last(), value);
        }
        settings.save(config.path() + QStringLiteral("/Nuvreth/morvane.conf"));
    }

    // Settings for relaying on the TCP port to the device node devicePath (a
    // pty slave, say), linked as COM7; extra values on top.
    bool relayTo(quint16 port, const QString &devicePath,
                 const QList<std::pair<QString, QByteArray>> &extra = {}) const
    {
        writeSettings(QList<std::pair<QString, QByteArray>>{{QStringLiteral("TCP\\Port"), QByteArray::number(port)},
                                                            {QStringLiteral("RS\\COM"), "7"}}
                      + extra);
        const QString folder = config.path() + QStringLiteral("/Nuvreth/ports");
        return port != 0 && QDir().mkpath(folder)
            && QFile::link(devicePath, folder + QStringLiteral("/COM7"));
    }

    QTemporaryDir config;
    QTemporaryDir runtime;
    QTemporaryDir locks;

private:
    template <typename F>
    QString withRuntime(F f) const
    {
        const QByteArray previous = qgetenv("XDG_RUNTIME_DIR");
        qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
        const QString result = f(TSingleInstance(QString::fromLatin1(InstanceLockText)));
        qputenv("XDG_RUNTIME_DIR", previous);
        return result;
    }
};

// "Max open files" of a running process: its soft and hard limit.
inline QPair<QByteArray, QByteArray> descriptorLimits(qint64 pid)
{
    QFile file(QStringLiteral("/proc/%1/limits").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    for (const QByteArray &line : file.readAll().split('\n')) {
        if (!line.startsWith("Max open files"))
            continue;
        const QByteArrayList words = line.simplified().split(' ');
        return {words.value(3), words.value(4)};
    }
    return {};
}

// Collects what a process writes to standard error.
class TStderr
{
public:
    explicit TStderr(QProcess &process) : m_process(process) {}
    const QByteArray &text()
    {
        m_text += m_process.readAllStandardError();
        return m_text;
    }
    bool contains(const QByteArray &needle) { return text().contains(needle); }

private:
    QProcess &m_process;
    QByteArray m_text;
};
