/*
 * Starts and stops the bridge programs that the benchmark compares, and looks up TCP ports.
 * start() turns the kind into a settings file, an argument list or a YAML file, launches the
 * process in a session of its own, and succeeds only when the port is listening and the process
 * still runs. stop() ends the whole process group; start() calls it first, and again when the port
 * does not come up, so one object holds at most one process. Output is gathered through the event
 * loop, which the waits in start() keep running.
 */
#include "Bridges.h"

#include "BenchClient.h"

#include "platform/TSettingsFile.h"

#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QTcpServer>

#include <csignal>
#include <sys/types.h>
#include <unistd.h>

bool IsListening(quint16 port)
{
    // The kernel's tables show a port as four uppercase hex digits behind the address: 8080
    // becomes ":1F90".
    const QString hexPort = QStringLiteral(":%1").arg(port, 4, 16, QLatin1Char('0')).toUpper();
    for (const char *file : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        QFile f(QString::fromLatin1(file));
        // A table that cannot be opened, such as tcp6 on a system without IPv6, is passed over.
        if (!f.open(QIODevice::ReadOnly))
            continue;
        const QList<QByteArray> lines = f.readAll().split('\n');
        for (const QByteArray &line : lines) {
            // Rows are padded with spaces; simplified() leaves one between columns, so the indices
            // hold. The address itself is not compared: a listener on any local address with this
            // port counts.
            const QList<QByteArray> cols = line.simplified().split(' ');
            // sl local_address rem_address st ...; 0A = LISTEN
            if (cols.size() > 3 && cols.at(1).endsWith(hexPort.toLatin1()) && cols.at(3) == "0A")
                return true;
        }
    }
    return false;
}

quint16 FreeTcpPort()
{
    // Port 0 lets the system choose. The listener closes on return, so nothing reserves the port
    // and the bridge should be started on it soon. 0 is returned when listening fails.
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost, 0))
        return 0;
    return server.serverPort();
}

TBridge::TBridge(Kind kind, QString program)
    : m_kind(kind)
    , m_program(std::move(program))
{
}

TBridge::~TBridge()
{
    stop();
}

QString TBridge::key() const
{
    switch (m_kind) {
    case Kind::Morvane: return QStringLiteral("morvane");
    case Kind::MorvaneFast: return QStringLiteral("morvane-fast");
    case Kind::MorvaneAuto: return QStringLiteral("morvane-auto");
    case Kind::Socat: return QStringLiteral("socat");
    case Kind::SocatTuned: return QStringLiteral("socat-tuned");
    case Kind::Ser2net: return QStringLiteral("ser2net");
    }
    return QString();
}

QString TBridge::title() const
{
    switch (m_kind) {
    case Kind::Morvane: return QStringLiteral("Morvane (send delay)");
    case Kind::MorvaneFast: return QStringLiteral("Morvane (framing)");
    case Kind::MorvaneAuto: return QStringLiteral("Morvane (default: automatic)");
    case Kind::Socat: return QStringLiteral("socat (plain)");
    case Kind::SocatTuned: return QStringLiteral("socat (-t 0, nonblock)");
    case Kind::Ser2net: return QStringLiteral("ser2net (raw)");
    }
    return QString();
}

QString TBridge::findProgram(const QString &name)
{
    QString path = QStandardPaths::findExecutable(name);
    // The sbin folders are tried only when PATH has no match; the result is empty when neither has
    // the program.
    if (path.isEmpty())
        path = QStandardPaths::findExecutable(name, {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin"),
                                                     QStringLiteral("/usr/local/sbin")});
    return path;
}

QString TBridge::versionOf(Kind kind, const QString &program)
{
    if (program.isEmpty())
        return QString();
    QProcess p;
    // With both channels merged, the version line is found whether the program prints it on
    // standard output or standard error.
    p.setProcessChannelMode(QProcess::MergedChannels);
    if (kind == Kind::Ser2net)
        p.start(program, {QStringLiteral("-v")});
    else
        p.start(program, {QStringLiteral("-V")});
    // Blocks for up to 5 seconds. A program that does not start or does not end in time gives an
    // empty version, the same as an absent one.
    if (!p.waitForFinished(5000))
        return QString();
    const QList<QByteArray> lines = p.readAll().split('\n');
    for (const QByteArray &line : lines) {
        if (line.contains("version"))
            return QString::fromLocal8Bit(line.trimmed());
    }
    return QString();
}

bool TBridge::start(quint16 port, int comNumber, const QString &ptyPath, const QString &configHome,
                    const QString &workDir, QString *error)
{
    stop();
    // Cleared after stop(), which still appends the last output of the process before.
    m_output.clear();
    QStringList args;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    switch (m_kind) {
    case Kind::Morvane:
    case Kind::MorvaneFast:
    case Kind::MorvaneAuto: {
        // Its own settings file on the benchmark's configuration folder: the
        // device's COM name, the chosen TCP port, the send delay, how answers
        // end (nothing for the default).
        TSettingsFile settings;
        settings.setValue({QStringLiteral("TCP")}, QStringLiteral("Port"), QByteArray::number(port));
        settings.setValue({QStringLiteral("TCP")}, QStringLiteral("Delay"), QByteArray::number(m_sendDelayMs));
        settings.setValue({QStringLiteral("RS")}, QStringLiteral("COM"), QByteArray::number(comNumber));
        // For the automatic kind the value is empty and the key is left out of the file, because
        // writing either 0 or 1 would fix the mode.
        const QByteArray fast = m_kind == Kind::MorvaneFast ? "1" : m_kind == Kind::Morvane ? "0" : "";
        if (!fast.isEmpty())
            settings.setValue({QStringLiteral("Relay")}, QStringLiteral("Fast"), fast);
        // The settings file takes its name from the program's file name: a program at
        // /opt/test/morvane gets Nuvreth/morvane.conf below configHome.
        const QString name = QFileInfo(m_program).fileName();
        const QString file = configHome + QStringLiteral("/Nuvreth/") + name + QStringLiteral(".conf");
        QString saveError;
        if (!settings.save(file, &saveError)) {
            *error = QStringLiteral("cannot write %1: %2").arg(file, saveError);
            return false;
        }
        const QString runtime = workDir + QStringLiteral("/runtime");
        QDir().mkpath(runtime);
        // mkpath() creates the folder with the process's default mode. The XDG rules want a
        // runtime folder that only its owner can enter (0700), so the rights are narrowed before
        // the program sees it.
        QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), configHome);
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
        env.remove(QStringLiteral("DISPLAY"));
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));   // headless: it picks offscreen itself
        m_description = QStringLiteral("`morvane` run headless; settings TCP\\Port=%1, TCP\\Delay=%2, RS\\COM=%3 "
                                       "(the simulator's COM link), %4")
                            .arg(port).arg(m_sendDelayMs).arg(comNumber)
                            .arg(fast.isEmpty() ? QStringLiteral("Relay\\Fast not set (automatic)")
                                                : QStringLiteral("Relay\\Fast=") + QString::fromLatin1(fast));
        break;
    }
    case Kind::Socat:
    case Kind::SocatTuned: {
        const bool tuned = m_kind == Kind::SocatTuned;
        // -t is how long socat waits for the other direction once one side has ended; 0 lets the
        // child leave without that wait.
        if (tuned)
            args << QStringLiteral("-t") << QStringLiteral("0");
        // fork gives each connection a child process, so the listener stays up between exchanges.
        // reuseaddr lets the port be bound again while old connections are still in TIME_WAIT.
        args << QStringLiteral("TCP-LISTEN:%1,bind=127.0.0.1,reuseaddr,fork").arg(port)
             << ptyPath + QStringLiteral(",raw,echo=0") + (tuned ? QStringLiteral(",nonblock") : QString());
        m_description = QStringLiteral("`socat ") + args.join(QLatin1Char(' ')) + QStringLiteral("`");
        break;
    }
    case Kind::Ser2net: {
        const QString config = workDir + QStringLiteral("/ser2net.yaml");
        QFile f(config);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            *error = QStringLiteral("cannot write ") + config;
            return false;
        }
        // The indentation is part of the YAML: accepter, connector and options belong to the
        // connection. With kickolduser false, a new client does not push out one that is still
        // connected.
        const QByteArray yaml = "connection: &bench\n"
                                "  accepter: tcp,127.0.0.1," + QByteArray::number(port) + "\n"
                                "  connector: serialdev," + ptyPath.toLocal8Bit() + ",115200n81,local\n"
                                "  options:\n"
                                "    kickolduser: false\n";
        f.write(yaml);
        f.close();
        // -n keeps ser2net from detaching into the background. The process started here then
        // remains the real one, which isRunning(), pid() and stop() rely on.
        args << QStringLiteral("-n") << QStringLiteral("-d") << QStringLiteral("-c") << config
             << QStringLiteral("-P") << workDir + QStringLiteral("/ser2net.pid");
        m_description = QStringLiteral("`ser2net -n -d -c ser2net.yaml` with accepter `tcp,127.0.0.1,%1`, "
                                       "connector `serialdev,<pty>,115200n81,local` (raw, no telnet)")
                            .arg(port);
        break;
    }
    }

    m_process = std::make_unique<QProcess>();
    m_process->setProcessEnvironment(env);
    m_process->setProcessChannelMode(QProcess::MergedChannels);
    m_process->setWorkingDirectory(workDir);
    // A process group of its own, so stop() reaches every forked child.
    m_process->setChildProcessModifier([] { ::setsid(); });
    // The process is its own context object, so the connection, whose lambda uses this bridge,
    // ends when the process object is deleted.
    QObject::connect(m_process.get(), &QProcess::readyRead, m_process.get(),
                     [this] { m_output += QString::fromLocal8Bit(m_process->readAll()); });
    m_process->start(m_program, args);
    if (!m_process->waitForStarted(5000)) {
        *error = QStringLiteral("%1 does not start: %2").arg(m_program, m_process->errorString());
        m_process.reset();
        return false;
    }
    // Waits for either outcome, so a program that exits at once does not cost the full 15 seconds.
    // The check below tells the two apart, and also catches a port held by some other process
    // while the bridge itself has given up.
    const bool up = WaitFor([&] { return IsListening(port) || m_process->state() != QProcess::Running; }, 15000);
    if (!up || m_process->state() != QProcess::Running) {
        *error = QStringLiteral("%1 is not listening on port %2; its output: %3")
                     .arg(key()).arg(port).arg(m_output.trimmed());
        stop();
        return false;
    }
    // Let it settle (Morvane's first device check, socat's accept loop).
    Pause(500);
    return true;
}

bool TBridge::isRunning() const
{
    return m_process && m_process->state() == QProcess::Running;
}

qint64 TBridge::pid() const
{
    return m_process ? m_process->processId() : 0;
}

void TBridge::stop()
{
    if (!m_process)
        return;
    // Read before any waiting, because processId() returns 0 once the process has ended. setsid()
    // in the child made this number the group's id as well, so the negative value reaches the
    // whole group.
    const qint64 pid = m_process->processId();
    // With 0 the calls below would signal the benchmark's own process group.
    if (pid > 0) {
        ::kill(-pid_t(pid), SIGTERM);
        // The group gets 5 seconds to end in an orderly way before SIGKILL, then 3 more for the
        // process to be collected.
        if (!m_process->waitForFinished(5000)) {
            ::kill(-pid_t(pid), SIGKILL);
            m_process->waitForFinished(3000);
        }
        // Children that left the group's leader behind.
        ::kill(-pid_t(pid), SIGKILL);
    }
    // Takes what is still unread before the process object goes, so output() stays complete after
    // stop().
    m_output += QString::fromLocal8Bit(m_process->readAll());
    m_process.reset();
}
