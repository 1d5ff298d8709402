#pragma once

// What the tests that drive the Windows program under Wine from Linux share:
// runs of Wine's tools, the registry through Wine's reg, one request over
// TCP, and the device simulator on a pseudo-terminal that a prefix's COM5
// leads to.

#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

inline constexpr int StartMs = 90000;    // Wine starts a program in seconds, the first time in more
inline constexpr int AnswerMs = 30000;
inline const QString BaseKey = QStringLiteral("HKCU\\SOFTWARE\\Nuvreth\\morvane");
inline const QString DeviceMap = QStringLiteral("HKLM\\HARDWARE\\DEVICEMAP\\SERIALCOMM");
inline const QString DeviceName = QStringLiteral("\\Device\\Serial4");

// One run of a program to its end: exit code and output; -1 when it did
// not end in time.
struct TRun
{
    int code = -1;
    QByteArray out;
    QByteArray err;
};

inline TRun run(const QString &program, const QStringList &arguments, int timeoutMs = 60000)
{
    QProcess process;
    process.start(program, arguments);
    TRun result;
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished(5000);
        return result;
    }
    result.code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    return result;
}

inline TRun reg(const QStringList &arguments)
{
    return run(QStringLiteral("wine"), QStringList{QStringLiteral("reg")} + arguments);
}

inline quint16 freeTcpPort()
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, 0) ? probe.serverPort() : 0;
}

// One request and everything that comes back until the gateway closes.
inline QByteArray exchange(quint16 port, const QByteArray &request, int timeoutMs = AnswerMs)
{
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, port);
    if (!client.waitForConnected(5000))
        return QByteArray();
    client.write(request);
    QByteArray reply;
    QDeadlineTimer deadline(timeoutMs);
    while (client.state() == QAbstractSocket::ConnectedState && !deadline.hasExpired()) {
        client.waitForReadyRead(100);
        reply += client.readAll();
    }
    return reply + client.readAll();
}

inline QByteArray bodyOf(const QByteArray &reply)
{
    const qsizetype end = reply.indexOf("\r\n\r\n");
    return end < 0 ? QByteArray() : reply.mid(end + 4);
}

// The device simulator on a pseudo-terminal, linked as COM200 in a ports
// folder of the test's own.
class TDevice
{
public:
    TDevice(const QString &configHome, const QStringList &options)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), configHome);
        m_process.setProcessEnvironment(env);
        m_process.start(QStringLiteral(MORVANE_DEVSIM_EXE),
                        QStringList{QStringLiteral("--com"), QStringLiteral("COM200"), QStringLiteral("--force")}
                            + options);
        m_process.waitForStarted(10000);
        QDeadlineTimer deadline(10000);
        while (!m_process.canReadLine() && m_process.state() == QProcess::Running && !deadline.hasExpired())
            m_process.waitForReadyRead(100);
        m_ready = m_process.readLine().startsWith("COM200 ");
        if (!m_ready)
            qWarning("the device simulator did not start: %s", m_process.readAllStandardError().constData());
    }
    ~TDevice() { stop(); }
    bool isReady() const { return m_ready; }
    // Stops it; it takes its link away as it goes.
    void stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.terminate();
        if (!m_process.waitForFinished(5000))
            m_process.kill();
        m_process.waitForFinished(5000);
    }

private:
    QProcess m_process;
    bool m_ready = false;
};


// A REG_SZ value written with Wine's reg; true when reg says so.
inline bool regPut(const QString &key, const QString &name, const QString &value)
{
    return reg({QStringLiteral("add"), key, QStringLiteral("/v"), name, QStringLiteral("/t"), QStringLiteral("REG_SZ"),
                QStringLiteral("/d"), value, QStringLiteral("/f")})
               .code
           == 0;
}

// A value as Wine's reg shows it: its type and its data; an empty type when
// the value (or its key) is not there.
struct TRegValue
{
    QString type;
    QString data;
};

inline TRegValue regGet(const QString &key, const QString &name)
{
    const TRun query = reg({QStringLiteral("query"), key, QStringLiteral("/v"), name});
    if (query.code != 0)
        return {};
    const QRegularExpression line(QStringLiteral("^    (.+?)    (REG_\\w+)    ?(.*)$"));
    for (const QByteArray &raw : query.out.split('\n')) {
        const QRegularExpressionMatch m = line.match(QString::fromLocal8Bit(raw).remove(QLatin1Char('\r')));
        if (m.hasMatch() && m.captured(1).compare(name, Qt::CaseInsensitive) == 0)
            return {m.captured(2), m.captured(3)};
    }
    return {};
}

inline bool regKeyExists(const QString &key)
{
    return reg({QStringLiteral("query"), key}).code == 0;
}

// COM5 of the prefix: a link in its dosdevices folder to the device's own
// link (which goes away with the device), registered in the serial device
// map as a port driver would register it.
inline bool plugCom5(const QString &prefix, const QString &deviceLink)
{
    const QString com5 = prefix + QStringLiteral("/dosdevices/com5");
    QFile::remove(com5);
    return QFile::link(deviceLink, com5)
           && regPut(DeviceMap, DeviceName, QStringLiteral("COM5"));
}

inline void unplugCom5(const QString &prefix)
{
    QFile::remove(prefix + QStringLiteral("/dosdevices/com5"));
    reg({QStringLiteral("delete"), DeviceMap, QStringLiteral("/v"), DeviceName, QStringLiteral("/f")});
}
