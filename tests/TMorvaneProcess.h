#pragma once

// The built program run as a process of its own, on temporary configuration
// and runtime folders shared by every process started from the same home.

#include "app/TStartup.h"
#include "platform/TSettingsFile.h"
#include "platform/TSingleInstance.h"

#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

class TMorvaneHome
{
public:
    TMorvaneHome()
    {
        // Listen on a free port and leave the serial ports alone.
        TSettingsFile settings;
        settings.setValue({QStringLiteral("TCP")}, QStringLiteral("Port"), "0");
        settings.setValue({QStringLiteral("RS")}, QStringLiteral("COM"), "255");
        settings.save(config.path() + QStringLiteral("/Nuvreth/morvane.conf"));
    }

    QProcessEnvironment environment(bool withDisplaySettings = true) const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), config.path());
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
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

    std::unique_ptr<QProcess> start(bool withDisplaySettings = true) const
    {
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(environment(withDisplaySettings));
        process->setProcessChannelMode(QProcess::SeparateChannels);
        process->start(QStringLiteral(MORVANE_EXE), {});
        return process;
    }

    QTemporaryDir config;
    QTemporaryDir runtime;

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
